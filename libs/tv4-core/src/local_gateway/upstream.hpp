#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "endpoints/endpoint_settings.hpp"

namespace tv4::local_gateway {

// One upstream the gateway forwards to.
struct GatewayUpstream {
  std::string name;
  std::string anthropic_base;
  std::string openai_base;
  // Empty: no credential header goes upstream.
  std::string key;
  // Absent: Gemini routes answer 501.
  std::optional<std::string> gemini_base;
  // The user's own relay.
  bool custom = false;

  bool operator==(const GatewayUpstream&) const = default;
};

inline constexpr std::string_view kDefaultUpstreamName = "TV4 Global Optimal";
// The vendor's relay bases: its API endpoint (endpoints::EndpointSettings)
// followed by "/api" and "/openai".
GatewayUpstream default_upstream();

// The relay data of the signed-in account, as far as the gateway reads it.
struct RelayPoint {
  std::string name;
  std::string anthropic_base;
  std::string openai_base;
};
struct ExportableEndpoints {
  std::string anthropic_base;
  std::string openai_responses_base;
};
struct AccountRelayData {
  std::vector<RelayPoint> upstreams;
  std::optional<ExportableEndpoints> endpoints;
  std::optional<std::string> relay_key;
};

// True when the host (trailing dots removed, ASCII lower-cased) is the
// vendor's domain (endpoints::EndpointSettings) or a subdomain of it.
bool is_relay_host(std::string_view host);

}  // namespace tv4::local_gateway
