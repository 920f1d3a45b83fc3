#include "server/gateway_sync.hpp"

#include "partner_mode/byok_upstream.hpp"

namespace tv4::server {

void sync_gateway_byok_upstream(GatewaySlot& gateway, ByokKeySlot& byok_key,
                                const state::DesktopState& state) {
  std::shared_ptr<local_gateway::LocalGatewayState> running = gateway.get();
  if (!running) return;
  const std::optional<std::string> key = byok_key.get();
  local_gateway::set_custom_upstream(*running,
                                     partner_mode::byok_gateway_upstream(state, key.value_or(std::string())));
}

}  // namespace tv4::server
