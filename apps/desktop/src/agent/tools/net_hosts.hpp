#pragma once
// The network check's host rules: the argument check and the set of hosts
// that may be checked without asking the user.

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::net {

// A bare host name, lower-cased; the refusal text otherwise (IP literals included).
std::expected<std::string, std::string> check_host_name(std::string_view host);
// The texts that pass check_host_name, lower-cased, in order.
std::vector<std::string> check_hosts(const std::vector<std::string>& texts);
// Key names that hold an API endpoint: their letters and digits end in "baseurl" or "apibase".
bool is_endpoint_key(std::string_view name);
// Adds the host of an http or https URL; false when the text is none.
bool add_url_host(std::set<std::string>& hosts, std::string_view url);
// Adds the host of every URL held under an endpoint key, at any depth.
void walk_config_hosts(const nlohmann::json& config, std::set<std::string>& hosts);

std::expected<std::pair<std::string, std::uint16_t>, nlohmann::json> check_host_args(
    const nlohmann::json& input);
std::set<std::string> allowed_hosts(const agent::prepare::ReadCallContext& context);
bool is_allowed_host(const std::set<std::string>& hosts, std::string_view host);

}  // namespace tv4::agent::tools::net
