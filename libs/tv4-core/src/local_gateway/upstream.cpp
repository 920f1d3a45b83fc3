/*
 * Builds the default upstream from the endpoint settings and decides whether a host belongs to the
 * vendor's domain.
 */
#include "local_gateway/upstream.hpp"

#include <fmt/format.h>

#include "endpoints/endpoint_settings.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

// key stays empty and custom false, so is_external_upstream answers false for it whatever the URL.
GatewayUpstream default_upstream() {
  GatewayUpstream up;
  up.name = std::string(kDefaultUpstreamName);
  const std::string endpoint = endpoints::endpoint_settings().relay_api_endpoint;
  up.anthropic_base = fmt::format("{}/api", endpoint);
  up.openai_base = fmt::format("{}/openai", endpoint);
  return up;
}

bool is_relay_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lower = ascii_lower(host);
  const std::string domain = ascii_lower(endpoints::endpoint_settings().vendor_domain);
  // The character before the suffix must be a dot: for domain "example.com", "api.example.com"
  // matches and "badexample.com" does not.
  if (lower == domain) return true;
  return lower.size() > domain.size() && lower.ends_with(domain) &&
         lower[lower.size() - domain.size() - 1] == '.';
}

}  // namespace tv4::local_gateway
