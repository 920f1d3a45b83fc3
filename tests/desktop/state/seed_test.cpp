/*
 * Builds the state used when no usable file exists and checks that it holds the relay addresses
 * and five pending-style checks, but no app or restore point.
 */
#include "relay_doctor/startup_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tv4::state;

TEST(SeedState, HoldsDefaultsAndNoSampleInstall) {
  const DesktopState s = tv4::relay_doctor::seed_desktop_state();
  // The vendor's relay, on the product's own domain.
  EXPECT_EQ(s.api_endpoints.universal_v1, "https://relay.tolvane.com/v1");
  EXPECT_EQ(s.api_endpoints.anthropic_base, "https://relay.tolvane.com/api");
  EXPECT_EQ(s.api_endpoints.openai_responses_base, "https://relay.tolvane.com/openai");
  EXPECT_TRUE(s.installed_apps.empty());
  EXPECT_TRUE(s.snapshots.empty());

  std::vector<std::string> ids;
  for (const auto& c : s.doctor_checks) ids.push_back(c.id);
  // Fixes the order as well as the names.
  EXPECT_THAT(ids, testing::ElementsAre("dead-proxy", "local-gateway", "sandbox-env", "utf8-config",
                                        "gateway-health"));
  EXPECT_EQ(s.doctor_checks[0].status, "pending");

  // Everything else is the record's default.
  DesktopState rest = s;
  // With the two filled members emptied, comparing the whole record catches any other member the
  // seed might set, including one added later.
  rest.api_endpoints = {};
  rest.doctor_checks.clear();
  EXPECT_EQ(rest, DesktopState{});
}

}  // namespace
