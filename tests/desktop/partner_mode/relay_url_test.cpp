#include "relay_doctor/relay_url.hpp"

#include <gtest/gtest.h>

#include "partner_mode/byok_upstream.hpp"
#include "relay_doctor/profile.hpp"

namespace {

using namespace tv4;

TEST(RelayUrl, ParseAndNormalise) {
  struct Case {
    const char* input;
    const char* parsed;  // nullptr: byok.invalid_url
    const char* anthropic;
    const char* openai;
  } cases[] = {
      {"  https://Relay.Example/  ", "https://relay.example/", "https://relay.example",
       "https://relay.example/v1"},
      {"https://relay.example", "https://relay.example/", "https://relay.example",
       "https://relay.example/v1"},
      {"https://u:p@relay.example:443/api/V1/?k=1#x", "https://relay.example/api/V1/",
       "https://relay.example/api", "https://relay.example/api/v1"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1", "http://127.0.0.1:8080",
       "http://127.0.0.1:8080/v1"},
      {"http://[::1]:80/x", "http://[::1]/x", "http://[::1]/x", "http://[::1]/x/v1"},
      {"ftp://relay.example", nullptr, nullptr, nullptr},
      {"not a url", nullptr, nullptr, nullptr},
      {"https://", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = relay_doctor::parse_relay_url(c.input);
    auto bases = relay_doctor::normalize_byok_endpoints(c.input);
    if (c.parsed == nullptr) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), "byok.invalid_url");
      ASSERT_FALSE(bases);
      EXPECT_EQ(bases.error(), "byok.invalid_url");
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, c.parsed);
    ASSERT_TRUE(bases);
    EXPECT_EQ(bases->anthropic_base, c.anthropic);
    EXPECT_EQ(bases->openai_base, c.openai);
  }
  // An OpenAI base already ending in "/v1" keeps its spelling.
  EXPECT_EQ(relay_doctor::normalize_relay_base("https://r.example/openai/V1/"),
            "https://r.example/openai/V1");
  EXPECT_EQ(relay_doctor::normalize_relay_base("https://r.example/openai"), "https://r.example/openai/v1");
}

TEST(RelayProfile, BasePairRelayAndUpstream) {
  struct Case {
    const char* name;
    bool configured;
    std::optional<std::string> anthropic, openai;
    bool pair, reentry, relay;
  } cases[] = {
      {"not_configured", false, "https://a.example", "https://a.example/v1", false, false, false},
      {"one_base", true, "https://a.example", std::nullopt, false, true, false},
      {"mixed_with_vendor", true, "https://relay.tolvane.com/api", "https://a.example/v1", false, true,
       false},
      {"both_on_vendor", true, "https://x.tolvane.com/api", "https://relay.tolvane.com./openai", true, false,
       false},
      {"both_elsewhere", true, "https://A.example/api", "https://a.example/v1", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::DesktopState s;
    s.byok_configured = c.configured;
    s.byok_anthropic_base = c.anthropic;
    s.byok_openai_base = c.openai;
    s.relay = state::RelayInfo{"stale", "x", "y", std::nullopt};
    EXPECT_EQ(relay_doctor::profile::byok_base_pair(s).has_value(), c.pair);
    relay_doctor::profile::refresh_partner_relay(s);
    EXPECT_EQ(s.byok_needs_reentry, c.reentry);
    EXPECT_EQ(s.relay.has_value(), c.relay);
    EXPECT_EQ(s.partner_mode, c.relay);
    if (c.relay) {
      EXPECT_EQ(*s.relay, (state::RelayInfo{"a.example", *c.anthropic, *c.openai, std::nullopt}));
    }
    auto up = partner_mode::byok_gateway_upstream(s, " sk-key ");
    EXPECT_EQ(up.has_value(), c.pair);
    if (up) {
      EXPECT_EQ(up->name, "Custom BYOK");
      EXPECT_EQ(up->key, "sk-key");
      EXPECT_EQ(up->openai_base, partner_mode::strip_v1_suffix(*c.openai));
      EXPECT_TRUE(up->custom);
      EXPECT_FALSE(up->gemini_base);
    }
    EXPECT_FALSE(partner_mode::byok_gateway_upstream(s, "  "));
    EXPECT_FALSE(partner_mode::byok_gateway_upstream(s, std::nullopt));
  }
  EXPECT_EQ(partner_mode::strip_v1_suffix("https://a.example/openai/V1//"), "https://a.example/openai");
}

}  // namespace
