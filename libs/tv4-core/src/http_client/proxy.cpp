#include "http_client/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "http/message.hpp"

namespace tv4::http_client {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> either(const ProxyEnv::Getter& get, const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    if (auto v = get(name)) {
      auto t = trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

// An entry "10.0.0.0/8" or "fd00::/8": whether the address `host` lies in
// that network. None when the entry is not written as a network.
std::optional<bool> in_network(const std::string& entry, const std::string& host) {
  auto slash = entry.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string net_text = entry.substr(0, slash);
  auto bits = http::parse_u64(std::string_view(entry).substr(slash + 1));
  int family = net_text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  unsigned char net[16], addr[16];
  if (!bits || inet_pton(family, net_text.c_str(), net) != 1) return std::nullopt;
  std::size_t size = family == AF_INET ? 4 : 16;
  if (*bits > size * 8) return std::nullopt;
  if (inet_pton(family, host.c_str(), addr) != 1) return false;
  std::size_t whole = *bits / 8, rest = *bits % 8;
  if (std::memcmp(net, addr, whole) != 0) return false;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net[whole] & mask) == (addr[whole] & mask);
}

}  // namespace

ProxyEnv ProxyEnv::from(const Getter& get) {
  ProxyEnv e;
  e.http = either(get, "http_proxy", "HTTP_PROXY");
  e.https = either(get, "https_proxy", "HTTPS_PROXY");
  e.all = either(get, "all_proxy", "ALL_PROXY");
  e.no = either(get, "no_proxy", "NO_PROXY");
  return e;
}

ProxyEnv ProxyEnv::from_process() {
  return from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

bool no_proxy_matches(std::string_view list, std::string_view host) {
  std::string h = http::to_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::string e = http::to_lower(entry);
    if (auto network = in_network(e, h)) {
      if (*network) return true;
      continue;
    }
    if (e.front() == '[') {
      auto close = e.find(']');
      e = close == std::string::npos ? e : e.substr(1, close - 1);
    } else if (auto colon = e.find(':');
               colon != std::string::npos && e.find(':', colon + 1) == std::string::npos) {
      e = e.substr(0, colon);  // host:port; a bare IPv6 address has several colons
    }
    if (e.starts_with("*.")) e = e.substr(2);
    if (e.starts_with(".")) e = e.substr(1);
    while (!e.empty() && e.back() == '.') e.pop_back();
    if (e.empty()) continue;
    if (h == e) return true;
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host) {
  if (env.no && no_proxy_matches(*env.no, host)) return std::nullopt;
  std::optional<std::string> p = http::iequals(scheme, "https") ? env.https : env.http;
  if (!p) p = env.all;
  if (!p) return std::nullopt;
  if (p->find("://") == std::string::npos) return "http://" + *p;
  return p;
}

}  // namespace tv4::http_client
