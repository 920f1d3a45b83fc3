#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::http_client {

// The proxy variables of the environment, each read in its lower-case and
// then its upper-case spelling (an empty value counts as unset).
struct ProxyEnv {
  std::optional<std::string> http;   // http_proxy / HTTP_PROXY
  std::optional<std::string> https;  // https_proxy / HTTPS_PROXY
  std::optional<std::string> all;    // all_proxy / ALL_PROXY
  std::optional<std::string> no;     // no_proxy / NO_PROXY

  using Getter = std::function<std::optional<std::string>(const char*)>;
  static ProxyEnv from(const Getter& getenv);
  static ProxyEnv from_process();
};

// True when `host` is excluded by a no_proxy list: "*" excludes every host;
// an entry excludes itself and its subdomains (a leading "." or "*." is the
// same); a network such as "10.0.0.0/8" excludes the addresses in it; a port
// after an entry is ignored; letter case does not matter.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

// The proxy URL for a request to `scheme://host`, or none for a direct
// connection. A proxy written without a scheme is an http:// proxy.
std::optional<std::string> proxy_for(const ProxyEnv& env, std::string_view scheme, std::string_view host);

}  // namespace tv4::http_client
