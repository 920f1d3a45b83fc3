#pragma once
// The network check: resolve a host name, refuse it when any address is
// local, private or reserved, then one TCP connection and one HEAD request
// to "/" pinned to the checked addresses, with no proxy, no redirects and no
// credentials.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::net {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first four bytes.
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// The IPv4 address inside an IPv4-mapped, NAT64 or 6to4 address.
std::optional<IpAddress> embedded_ipv4(const IpAddress& address);
// A hit of the guard tables: the check is refused.
bool is_forbidden_address(const IpAddress& address);
// 198.18.0.0/15, directly or embedded: a local proxy tool's own name service.
bool in_local_proxy_range(const IpAddress& address);

// Texts joined with ": ", each left out when an earlier one holds it already.
std::string error_chain_text(const std::vector<std::string>& chain);

using Resolver = std::function<std::vector<IpAddress>(const std::string& host, std::uint16_t port)>;
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port);

struct CheckRequest {
  std::string host;
  std::uint16_t port = 443;
  std::vector<IpAddress> addresses;
  bool tls = true;
  bool via_local_proxy = false;
  std::chrono::steady_clock::time_point deadline;
  // PEM roots trusted instead of the compiled-in ones; only tests set it.
  std::optional<std::string> trust_pem;
};

// The check task's work: the result object, failures of TCP, TLS or HTTP included.
nlohmann::json net_check(const CheckRequest& request);

struct NetCheckHooks {
  Resolver resolve = system_resolve;
  std::function<nlohmann::json(const CheckRequest&)> check = net_check;
};

// The tool: arguments, consent, lookup, the guard, then the check.
nlohmann::json run_net_check(const nlohmann::json& input, const agent::prepare::ReadCallContext& context,
                             const NetCheckHooks& hooks = {});

}  // namespace tv4::agent::tools::net
