#include "local_gateway/upstream.hpp"

#include <fmt/format.h>

#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

GatewayUpstream default_upstream() {
  GatewayUpstream up;
  up.name = std::string(kDefaultUpstreamName);
  up.anthropic_base = fmt::format("{}/api", kRelayApiEndpoint);
  up.openai_base = fmt::format("{}/openai", kRelayApiEndpoint);
  return up;
}

bool is_relay_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::string lower = ascii_lower(host);
  for (std::string_view domain : kRelayDomains) {
    if (lower == domain) return true;
    if (lower.size() > domain.size() && lower.ends_with(domain) &&
        lower[lower.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace tv4::local_gateway
