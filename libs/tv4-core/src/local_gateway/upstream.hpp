#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// The vendor's relay API endpoint; the default upstream adds "/api" and "/openai".
inline constexpr std::string_view kRelayApiEndpoint = "https://api.tv4.io";
// Hosts on these domains (or their subdomains) belong to the vendor's relay.
inline constexpr std::array<std::string_view, 2> kRelayDomains = {"tv4.io", "tv4relay.com"};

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

// True when the host (trailing dots removed, ASCII lower-cased) is one of
// kRelayDomains or a subdomain of one.
bool is_relay_host(std::string_view host);

}  // namespace tv4::local_gateway
