/*
 * Checks what sync_gateway_byok_upstream does to the active upstream of a local gateway, given the
 * key slot and the desktop state. The tests keep their own shared pointer to the gateway state
 * placed in the slot, so they see the change directly.
 */
#include <gtest/gtest.h>

#include "server/gateway_sync.hpp"

namespace tv4::server {
namespace {

state::DesktopState with_byok() {
  state::DesktopState s;
  s.byok_configured = true;
  s.byok_anthropic_base = "https://relay.example/anthropic";
  s.byok_openai_base = "https://relay.example/openai/v1";
  return s;
}

// The last field is false here and true in an upstream made from BYOK settings.
const local_gateway::GatewayUpstream kVendor{"TV4 Global Optimal",
                                             "https://relay.tolvane.com/api",
                                             "https://relay.tolvane.com/openai",
                                             "sk-vendor",
                                             std::nullopt,
                                             false};

// With an empty slot the call does nothing and must not create a gateway.
TEST(GatewayByokSync, NothingWhileTheGatewayIsNotRunning) {
  GatewaySlot gateway;
  ByokKeySlot key(std::string("sk-mine"));
  sync_gateway_byok_upstream(gateway, key, with_byok());
  EXPECT_FALSE(gateway.get());
}

TEST(GatewayByokSync, SaveThenDelete) {
  auto running = std::make_shared<local_gateway::LocalGatewayState>();
  running->upstream_state.active_upstream = kVendor;
  GatewaySlot gateway(running);
  // The blanks around the key must be trimmed before it reaches the upstream.
  ByokKeySlot key(std::string(" sk-mine "));

  sync_gateway_byok_upstream(gateway, key, with_byok());
  EXPECT_EQ(running->active_upstream(),
            (local_gateway::GatewayUpstream{"Custom BYOK", "https://relay.example/anthropic",
                                            "https://relay.example/openai", "sk-mine", std::nullopt, true}));

  // With the key and settings gone, an active BYOK upstream gives way to default_upstream().
  key.set(std::nullopt);
  sync_gateway_byok_upstream(gateway, key, state::DesktopState{});
  EXPECT_EQ(running->active_upstream(), local_gateway::default_upstream());
}

// Without a key, only a BYOK upstream is reset; kVendor is not one and stays active.
TEST(GatewayByokSync, DeleteLeavesTheAccountRelayAlone) {
  auto running = std::make_shared<local_gateway::LocalGatewayState>();
  running->upstream_state.active_upstream = kVendor;
  GatewaySlot gateway(running);
  ByokKeySlot key;
  sync_gateway_byok_upstream(gateway, key, state::DesktopState{});
  EXPECT_EQ(running->active_upstream(), kVendor);
}

}  // namespace
}  // namespace tv4::server
