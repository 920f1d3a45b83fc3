#include <gtest/gtest.h>

#include "local_gateway/state.hpp"

namespace tv4::local_gateway {
namespace {

TEST(LocalGatewayState, StartsWithTheDocumentedValues) {
  GatewayUpstream up{
      "TV4 Global Optimal", "https://relay.example/api", "https://relay.example/openai", "", {}, false};
  auto s = make_state("tv4_loc_00112233445566778899aabbccddeeff", up).value();
  EXPECT_EQ(s->token, "tv4_loc_00112233445566778899aabbccddeeff");
  EXPECT_EQ(s->fast_model, "claude-haiku-4-5");
  EXPECT_EQ(s->upstream_state.status, "ok");
  EXPECT_EQ(s->active_upstream(), up);
  EXPECT_EQ(s->daily_spent_micro.load(), 0u);
  EXPECT_EQ(s->default_cost_micro, 10'000u);
  EXPECT_EQ(s->context_bloat_threshold, 3'500'000u);
  EXPECT_TRUE(s->fast_tier_enabled);
  EXPECT_TRUE(s->warnings().empty());
  EXPECT_EQ(s->client->pick().options().connect_timeout, std::chrono::seconds(15));
  EXPECT_EQ(s->client->pick().options().total_timeout, std::nullopt);
  EXPECT_EQ(s->client->pick().options().proxy, http_client::ProxyMode::Environment);
  EXPECT_EQ(s->direct_client->pick().options().proxy, http_client::ProxyMode::None);
  EXPECT_EQ(s->direct_client->pick().options().total_timeout, std::nullopt);
}

TEST(LocalGatewayState, KeepsTheNewest64Warnings) {
  auto s = make_state("tv4_loc_x", {}).value();
  for (int i = 1; i <= 100; ++i)
    record_health_warning(*s, "context_bloat_warning", std::to_string(i),
                          i % 2 ? std::optional<std::uint64_t>(i) : std::nullopt);
  auto w = s->warnings();
  ASSERT_EQ(w.size(), 64u);
  EXPECT_EQ(w.front().message, "37");
  EXPECT_EQ(w.back().message, "100");
  EXPECT_EQ(w.front().payload_bytes, 37u);
  EXPECT_EQ(w.back().payload_bytes, std::nullopt);
  EXPECT_GT(w.back().timestamp, 1'600'000'000u);
}

TEST(LoopbackUrl, RecognisesLoopbackHostsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost:8080", true},
      {"http://127.8.9.10/x", true},
      {"http://[::1]:9000/", true},
      {"http://0.0.0.0:1", true},
      {"  HTTP://LOCALHOST  ", true},
      {"https://127.0.0.1", true},
      {"http://localhost.example.com/", false},
      {"http://10.0.0.1", false},
      {"", false},
      {"   ", false},
      {"http://", false},
      {"https://api.example.com", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << "'" << url << "'";
}

}  // namespace
}  // namespace tv4::local_gateway
