/*
 * Covers the state the gateway shares between requests: the active upstream, the bounded list of
 * health warnings and the health report built from both the warnings and the day's spending. The
 * upstream can come from built-in defaults, from account data or from the user's own settings, and
 * the tests fix which source wins when one follows another.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "endpoints/endpoint_settings.hpp"
#include "local_gateway/state.hpp"

namespace tv4::local_gateway {
namespace {

TEST(GatewayState, DefaultUpstream) {
  const GatewayUpstream up = default_upstream();
  EXPECT_EQ(up.name, "TV4 Global Optimal");
  EXPECT_EQ(up.anthropic_base, "https://relay.tolvane.com/api");
  EXPECT_EQ(up.openai_base, "https://relay.tolvane.com/openai");
  // The endpoint comes from the one place that names the vendor's addresses.
  auto settings = endpoints::endpoint_settings();
  // The settings are process-wide, so they are put back below for the tests that follow. The check
  // in between is not fatal, so a mismatch there does not skip the restore.
  const auto saved = settings;
  settings.relay_api_endpoint = "https://relay.example.test/";
  endpoints::set_endpoint_settings(settings);
  // The endpoint ends in a slash, yet the result has only one before "api".
  EXPECT_EQ(default_upstream().anthropic_base, "https://relay.example.test/api");
  endpoints::set_endpoint_settings(saved);
  EXPECT_EQ(up.key, "");
  EXPECT_FALSE(up.gemini_base);
  EXPECT_FALSE(up.custom);
}

// The oldest entries go first. After 65 warnings "1" is gone and "2" leads; after 100 the first
// one left is 100 - 64 + 1 = 37.
TEST(GatewayState, WarningListKeepsTheNewest64) {
  LocalGatewayState state;
  for (int i = 1; i <= 65; ++i) record_health_warning(state, "c", std::to_string(i), std::nullopt);
  auto list = state.warnings();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().message, "2");
  for (int i = 66; i <= 100; ++i) record_health_warning(state, "c", std::to_string(i), std::nullopt);
  list = state.warnings();
  ASSERT_EQ(list.size(), 64u);
  EXPECT_EQ(list.front().message, "37");
  EXPECT_EQ(list.back().message, "100");
}

// A missing size leaves the member out of the JSON altogether instead of writing null.
TEST(GatewayState, WarningJson) {
  HealthWarning with{"context_bloat_warning", "m", 7, 3'500'001};
  HealthWarning without{"outdated_client_ua", "m", 8, std::nullopt};
  EXPECT_EQ(to_json(with).dump(),
            R"({"code":"context_bloat_warning","message":"m","timestamp":7,"payload_bytes":3500001})");
  EXPECT_EQ(to_json(without).dump(), R"({"code":"outdated_client_ua","message":"m","timestamp":8})");
}

TEST(GatewayState, WarningTimestampIsNow) {
  LocalGatewayState state;
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  record_health_warning(state, "c", "m", 5);
  const auto w = state.warnings().at(0);
  EXPECT_GE(w.timestamp, before);
  // Timestamps are whole seconds; the margin of 5 allows for a slow run.
  EXPECT_LE(w.timestamp, before + 5);
  EXPECT_EQ(w.payload_bytes, 5u);
}

TEST(GatewayState, HealthzBody) {
  LocalGatewayState state;
  EXPECT_EQ(healthz_body(state), R"({"status":"ok","daily_spent_micro":0,"health_warnings":[]})");
  state.daily_spent_micro = 20'000;
  // A user agent is recorded as received and need not be UTF-8.
  record_health_warning(state, "outdated_client_ua", "agent \xff", std::nullopt);
  // The parser throws on invalid UTF-8, so this line passes only if the report replaced or dropped
  // the stray byte.
  const auto j = nlohmann::json::parse(healthz_body(state));
  EXPECT_EQ(j["daily_spent_micro"], 20'000);
  EXPECT_EQ(j["health_warnings"].size(), 1u);
}

// A user's own upstream, marked as custom and without a Gemini base.
GatewayUpstream byok() {
  return GatewayUpstream{
      "Custom BYOK", "https://mine.example/a", "https://mine.example/o", "sk-mine", std::nullopt, true};
}

// Account data is applied piece by piece. The first upstream point sets name and bases, and P2 is
// ignored; without points the endpoints set only the bases; without either the bases stay. A
// missing or empty key keeps the old one. A custom upstream is first replaced by the default, so
// its key and addresses do not carry over into the account's relay.
TEST(GatewayState, ApplyAccount) {
  struct Case {
    const char* what;
    GatewayUpstream before;
    AccountRelayData account;
    GatewayUpstream after;
  };
  const GatewayUpstream vendor{
      "Vendor", "https://v.example/api", "https://v.example/openai", "sk-old", std::nullopt, false};
  GatewayUpstream def = default_upstream();
  const Case cases[] = {
      {"empty key keeps the key and empty data keeps the bases", vendor,
       AccountRelayData{{}, std::nullopt, ""}, vendor},
      {"upstream points win over endpoints", vendor,
       AccountRelayData{{{"P1", "https://p1/a", "https://p1/o"}, {"P2", "x", "y"}},
                        ExportableEndpoints{"https://e/a", "https://e/o"},
                        "sk-new"},
       GatewayUpstream{"P1", "https://p1/a", "https://p1/o", "sk-new", std::nullopt, false}},
      {"endpoints keep the name", vendor,
       AccountRelayData{{}, ExportableEndpoints{"https://e/a", "https://e/o"}, std::nullopt},
       GatewayUpstream{"Vendor", "https://e/a", "https://e/o", "sk-old", std::nullopt, false}},
      {"a custom upstream falls back to the default first", byok(),
       AccountRelayData{{}, std::nullopt, std::nullopt}, def},
      {"a custom upstream takes the account key", byok(), AccountRelayData{{}, std::nullopt, "sk-acct"},
       GatewayUpstream{def.name, def.anthropic_base, def.openai_base, "sk-acct", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    LocalGatewayState state;
    state.upstream_state.active_upstream = c.before;
    // The status turns to "ok" in each case, even where the upstream itself stays the same.
    state.upstream_state.status = "stale";
    apply_account(state, c.account);
    EXPECT_EQ(state.active_upstream(), c.after) << c.what;
    EXPECT_EQ(state.upstream_state.status, "ok");
  }
}

TEST(GatewayState, SetCustomUpstream) {
  const GatewayUpstream vendor{"Vendor", "https://v/api", "https://v/openai", "sk", std::nullopt, false};
  LocalGatewayState state;
  state.upstream_state.active_upstream = vendor;

  // Removing BYOK while the account relay is active leaves it alone.
  set_custom_upstream(state, std::nullopt);
  EXPECT_EQ(state.active_upstream(), vendor);

  GatewayUpstream mine = byok();
  // Setting a custom upstream marks it as custom whatever the caller passed, so the result equals
  // byok() with its flag set.
  mine.custom = false;
  set_custom_upstream(state, mine);
  EXPECT_EQ(state.active_upstream(), byok());

  // Removing it leads to the built-in default, not back to the vendor upstream that was active
  // before.
  set_custom_upstream(state, std::nullopt);
  EXPECT_EQ(state.active_upstream(), default_upstream());
}

}  // namespace
}  // namespace tv4::local_gateway
