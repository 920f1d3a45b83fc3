#include "relay_doctor/proxy.hpp"

#include <ifaddrs.h>

#include <algorithm>
#include <cctype>

#include "local_gateway/loopback.hpp"
#include "text/text.hpp"

namespace tv4::relay_doctor {

std::vector<std::string> system_interfaces() {
  std::vector<std::string> names;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (!it->ifa_name || !*it->ifa_name) continue;
    std::string name(it->ifa_name);
    // One entry per address family: keep each name once, first seen first.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  freeifaddrs(list);
  return names;
}

LocalProxyState detect_local_proxies(const std::optional<std::vector<std::string>>& given_interfaces,
                                     const PortTest& port_test) {
  LocalProxyState state;
  state.interfaces = given_interfaces ? *given_interfaces : system_interfaces();
  for (std::uint16_t port : kLocalProxyPorts)
    if (port_test(port)) state.open_ports.push_back(port);
  return state;
}

bool local_port_open(std::uint16_t port) {
  return local_gateway::loopback_port_open(port, std::chrono::milliseconds{200});
}

bool no_port_open(std::uint16_t) { return false; }

}  // namespace tv4::relay_doctor

namespace tv4::relay_doctor::proxy {

namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string redact_proxy_url(std::string_view text) {
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string prefix;
  const auto sep = text.find("://");
  if (sep != std::string_view::npos && sep < at && is_scheme(text.substr(0, sep)))
    prefix = std::string(text.substr(0, sep + 3));
  return prefix + "***" + std::string(text.substr(at));
}

bool is_no_proxy_name(std::string_view name) { return text::ascii_lower(name) == "no_proxy"; }

bool no_proxy_covers(std::string_view no_proxy, std::string_view host_in) {
  std::string host = text::ascii_lower(host_in);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    std::string_view raw =
        no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    std::string_view entry = text::trim(raw);
    if (const auto colon = entry.rfind(':'); colon != std::string_view::npos) {
      const auto left = entry.substr(0, colon);
      const auto right = entry.substr(colon + 1);
      if (left.find(':') == std::string_view::npos &&
          std::all_of(right.begin(), right.end(), [](char c) { return c >= '0' && c <= '9'; }))
        entry = left;
    }
    std::string e = text::ascii_lower(entry);
    if (e == "*") return true;
    if (e.starts_with("*."))
      e.erase(0, 2);
    else if (e.starts_with("."))
      e.erase(0, 1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

std::vector<std::string> tun_like_adapters(const std::vector<std::string>& interfaces, std::string_view os) {
  static constexpr std::string_view kParts[] = {"clash", "mihomo", "meta", "wintun",
                                                "sing",  "v2ray",  "xray", "tun"};
  std::vector<std::string> out;
  for (const auto& name : interfaces) {
    const std::string lower = text::ascii_lower(name);
    if (os == "macos" && lower.size() > 4 && name.starts_with("utun") &&
        std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    if (std::any_of(std::begin(kParts), std::end(kParts),
                    [&](std::string_view p) { return lower.find(p) != std::string::npos; }))
      out.push_back(name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> system_proxy_entries(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ';' || is_space(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ';' && !is_space(text[j])) ++j;
    const std::string_view piece = text.substr(i, j - i);
    i = j;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(piece.substr(0, eq));
    const auto value = text::trim(piece.substr(eq + 1));
    if (!key.empty() && !value.empty()) out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

std::optional<std::string> entry_for_scheme(const std::vector<std::pair<std::string, std::string>>& entries,
                                            std::string_view scheme) {
  const std::string s = text::ascii_lower(scheme);
  for (const auto& [k, v] : entries)
    if (text::ascii_lower(k) == s) return v;
  return std::nullopt;
}

bool is_http_proxy_url(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return false;
  const auto scheme = text::ascii_lower(text.substr(0, sep));
  return scheme == "http" || scheme == "https";
}

}  // namespace tv4::relay_doctor::proxy
