#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/locked.hpp"
#include "local_gateway/state.hpp"
#include "state/desktop_state.hpp"

namespace tv4::server {

using GatewaySlot = app::Locked<std::shared_ptr<local_gateway::LocalGatewayState>>;
using ByokKeySlot = app::Locked<std::optional<std::string>>;

// After a BYOK save or delete: the running gateway forwards to the saved BYOK
// relay, or back to the vendor relay when none can be built. Does nothing
// while the gateway is not running. Each lock is let go before the next.
void sync_gateway_byok_upstream(GatewaySlot& gateway, ByokKeySlot& byok_key,
                                const state::DesktopState& state);

}  // namespace tv4::server
