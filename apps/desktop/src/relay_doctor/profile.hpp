#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "local_gateway/upstream.hpp"
#include "state/desktop_state.hpp"

namespace tv4::relay_doctor::profile {

// The vendor's relay domains: a host on them, or below them, is the vendor's.
inline constexpr const auto& kVendorRelayDomains = local_gateway::kRelayDomains;

// The host of an http or https URL: trimmed, lower-cased, trailing dot removed.
std::optional<std::string> http_url_host(std::string_view url);
bool is_own_relay_host(std::string_view host);
bool is_own_relay_url(std::string_view url);
// Exactly one of the two bases is on the vendor's relay.
bool bases_mixed(std::string_view anthropic_base, std::string_view openai_base);

// The saved BYOK bases when BYOK is configured, both are saved and they are
// not split between the vendor's relay and another host.
std::optional<std::pair<std::string, std::string>> byok_base_pair(const state::DesktopState& state);

// Recomputes byok_needs_reentry, relay and partner_mode from the BYOK bases.
void refresh_partner_relay(state::DesktopState& state);

}  // namespace tv4::relay_doctor::profile
