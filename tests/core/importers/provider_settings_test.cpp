#include "importers/provider_settings.hpp"

#include <gtest/gtest.h>

#include "local_gateway/loopback.hpp"

namespace {

using nlohmann::json;

TEST(ProviderSettings, LookupTable) {
  struct Case {
    std::string name;
    json settings;
    std::optional<std::string> base_url, key;
  } cases[] = {
      {"blank top value loses to a nested one",
       {{"url", "   "}, {"env", {{"ANTHROPIC_BASE_URL", "https://relay.example/api"}}}},
       "https://relay.example/api",
       std::nullopt},
      {"earlier key wins", {{"endpoint", "https://e"}, {"base_url", "https://b"}}, "https://b", std::nullopt},
      {"non-string skipped", {{"api_key", 42}, {"token", " sk-1 "}}, std::nullopt, "sk-1"},
      {"nested at every level",
       {{"settings",
         {{"config", {{"env", {{"OPENAI_API_KEY", "sk-deep"}, {"OPENAI_BASE_URL", "http://x"}}}}}}}},
       "http://x",
       "sk-deep"},
      {"top wins over nested",
       {{"apiKey", "top"}, {"env", {{"api_key", "nested"}}}, {"baseUrl", "https://top"}},
       "https://top",
       "top"},
      {"container order", {{"options", {{"url", "o"}}}, {"config", {{"url", "c"}}}}, "c", std::nullopt},
      {"keys are case-sensitive", {{"BASE_URL", "x"}, {"Api_Key", "y"}}, std::nullopt, std::nullopt},
      {"containers that are not objects",
       {{"env", "x"}, {"config", json::array({{{"url", "y"}}})}},
       std::nullopt,
       std::nullopt},
      {"not an object", json::array({{{"url", "z"}}}), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::importers::find_base_url(c.settings), c.base_url) << c.name;
    EXPECT_EQ(tv4::importers::find_provider_field(c.settings), c.key) << c.name;
  }
}

TEST(ProviderSettings, LoopbackValues) {
  struct Case {
    std::optional<std::string> value;
    bool loopback;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"http://127.0.0.1:15721", true},
      {" localhost:3425/v1 ", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8080/api", true},
      {"https://0.0.0.0", true},
      {"http://127.9.8.7", true},
      {"http://127example.com", false},
      {"https://relay.example/api", false},
      {"http://10.0.0.1:15721", false},
      {"http://[::2]", false},
      {"http://exa mple", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::importers::is_loopback_value(c.value), c.loopback) << c.value.value_or("<none>");
  }
}

}  // namespace
