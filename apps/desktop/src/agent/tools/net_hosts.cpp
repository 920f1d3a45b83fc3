#include "agent/tools/net_hosts.hpp"

#include <algorithm>

#include "agent/contract/contract.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/tools/tool_config.hpp"
#include "text/text.hpp"

namespace tv4::agent::tools::net {

using nlohmann::json;

namespace {

using text::ascii_lower;

void walk(const json& v, std::set<std::string>& hosts) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.value().is_string() && is_endpoint_key(it.key())) {
        add_url_host(hosts, it.value().get_ref<const std::string&>());
      } else {
        walk(it.value(), hosts);
      }
    }
  } else if (v.is_array()) {
    for (const auto& e : v) walk(e, hosts);
  }
}

}  // namespace

std::expected<std::string, std::string> check_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253)
    return std::unexpected(std::string("a host name of 1 to 253 characters"));
  for (const char c : host) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) {
      return std::unexpected(
          std::string("only a host name: letters, digits, '-' and '.', with no scheme, port, path or user"));
    }
  }
  std::string h = ascii_lower(host);
  std::string_view last;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = h.find('.', start);
    const std::string_view part =
        std::string_view(h).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (part.empty() || part.size() > 63 || part.front() == '-' || part.back() == '-') {
      return std::unexpected(
          std::string("each part of the name has 1 to 63 characters and neither starts nor ends with '-'"));
    }
    last = part;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  const auto all_of = [](std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  const bool digits = all_of(last, [](char c) { return c >= '0' && c <= '9'; });
  const bool hex = last.starts_with("0x") && all_of(last.substr(2), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (digits || hex) return std::unexpected(std::string("an IP address is not accepted; give the host name"));
  return h;
}

std::vector<std::string> check_hosts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (auto h = check_host_name(t)) out.push_back(std::move(*h));
  }
  return out;
}

bool is_endpoint_key(std::string_view name) {
  std::string kept;
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      kept += c;
    } else if (c >= 'A' && c <= 'Z') {
      kept += static_cast<char>(c - 'A' + 'a');
    }
  }
  return kept.ends_with("baseurl") || kept.ends_with("apibase");
}

bool add_url_host(std::set<std::string>& hosts, std::string_view url) {
  const std::string lower = ascii_lower(url.substr(0, 8));
  std::size_t at;
  if (lower.starts_with("https://")) {
    at = 8;
  } else if (lower.starts_with("http://")) {
    at = 7;
  } else {
    return false;
  }
  std::string_view auth = url.substr(at);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (auto cred = auth.rfind('@'); cred != std::string_view::npos) auth = auth.substr(cred + 1);
  if (auth.starts_with("[")) return false;
  if (auto colon = auth.find(':'); colon != std::string_view::npos) auth = auth.substr(0, colon);
  auto host = check_host_name(auth);
  if (!host) return false;
  hosts.insert(*host);
  return true;
}

void walk_config_hosts(const json& config, std::set<std::string>& hosts) { walk(config, hosts); }

std::expected<std::pair<std::string, std::uint16_t>, json> check_host_args(const json& input) {
  const json* host = input.is_object() && input.contains("host") ? &input["host"] : nullptr;
  if (!host || !host->is_string())
    return std::unexpected(agent::contract::bad_args("host: a host name is required"));
  auto name = check_host_name(host->get_ref<const std::string&>());
  if (!name) return std::unexpected(agent::contract::bad_args("host: " + name.error()));
  std::uint16_t port = 443;
  if (input.contains("port") && !input["port"].is_null()) {
    const json& p = input["port"];
    const bool whole = p.is_number_unsigned() || (p.is_number_integer() && p.get<std::int64_t>() >= 0);
    const std::uint64_t n = whole ? p.get<std::uint64_t>() : 0;
    if (!whole || (n != 443 && n != 80 && n != 8443)) {
      return std::unexpected(agent::contract::bad_args("port: 443, 80 or 8443"));
    }
    port = static_cast<std::uint16_t>(n);
  }
  return std::pair{std::move(*name), port};
}

std::set<std::string> allowed_hosts(const agent::prepare::ReadCallContext& context) {
  std::set<std::string> hosts;
  const auto& contract = agent::contract::tool_contract();
  for (auto& h : check_hosts(contract.net_check_allow_hosts)) hosts.insert(std::move(h));
  auto add_vars = [&](const std::map<std::string, std::string>& vars) {
    for (const auto& [name, value] : vars) {
      if (is_endpoint_key(name)) add_url_host(hosts, value);
    }
  };
  add_vars(context.tool_env.vars);
  if (context.tool_env.windows_user_env) add_vars(*context.tool_env.windows_user_env);
  if (context.tool_env.windows_system_env) add_vars(*context.tool_env.windows_system_env);
  if (!context.config_locations) return hosts;
  const auto* tool = contract.find_tool("read_tool_config");
  if (!tool) return hosts;
  const json apps = tool->input_schema.value(json::json_pointer("/properties/app_id/enum"), json::array());
  for (const auto& app : apps) {
    if (!app.is_string()) continue;
    for (const auto& path : context.config_locations(app.get_ref<const std::string&>())) {
      std::error_code ec;
      if (!std::filesystem::exists(path, ec)) continue;
      auto resolved = agent::prepare::resolve_path(path.string(), context.policy);
      if (resolved && resolved->access.level != 0 && !resolved->is_folder && resolved->is_regular_file) {
        // The tool configuration reader's own checks: identity, size, YAML anchors.
        const auto format = agent::tools::sys::config_format(std::filesystem::path(resolved->canonical));
        auto read = agent::tools::sys::read_tool_config_file(*resolved, format, context.policy);
        if (const auto* config = std::get_if<json>(&read)) walk_config_hosts(*config, hosts);
      }
      break;  // only the first existing file of each app
    }
  }
  return hosts;
}

bool is_allowed_host(const std::set<std::string>& hosts, std::string_view host) {
  return hosts.contains(std::string(host));
}

}  // namespace tv4::agent::tools::net
