#include "partner_mode/byok_upstream.hpp"
#include "text/text.hpp"

#include "relay_doctor/profile.hpp"
#include "vault/vault.hpp"

namespace tv4::partner_mode {

std::optional<local_gateway::GatewayUpstream> byok_gateway_upstream(const state::DesktopState& state,
                                                                    std::optional<std::string_view> key) {
  const std::string_view trimmed = text::trim(key.value_or(""));
  if (trimmed.empty()) return std::nullopt;
  auto pair = relay_doctor::profile::byok_base_pair(state);
  if (!pair) return std::nullopt;
  return local_gateway::GatewayUpstream{"Custom BYOK",        pair->first,  strip_v1_suffix(pair->second),
                                        std::string(trimmed), std::nullopt, true};
}

}  // namespace tv4::partner_mode
