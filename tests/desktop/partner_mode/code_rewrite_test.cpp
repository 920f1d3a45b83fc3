#include "partner_mode/code_rewrite.hpp"

#include <gtest/gtest.h>

namespace {

namespace pm = tv4::partner_mode;

pm::PartnerRewriteContext relay(std::string lang = "en") {
  return {"relay.example.test", "https://relay.example.test/claude", "https://relay.example.test/v1",
          std::move(lang)};
}

struct Case {
  const char* in;
  const char* out;
};

TEST(PartnerUrlRewrite, ApiUrlsHostsAndKeys) {
  const Case cases[] = {
      {"https://relay.tolvane.com/api/v1/messages", "https://relay.example.test/claude/v1/messages"},
      {"https://relay.tolvane.com/anthropic", "https://relay.example.test/claude"},
      {"https://relay.tolvane.com/v1/messages", "https://relay.example.test/claude/v1/messages"},
      {"https://relay.tolvane.com/openai/v1/chat/completions",
       "https://relay.example.test/v1/chat/completions"},
      {"https://relay.tolvane.com/openai", "https://relay.example.test"},
      {"https://relay.tolvane.com/openai/responses", "https://relay.example.test/responses"},
      {"https://relay.tolvane.com/v1/models", "https://relay.example.test/v1/models"},
      {"https://relay.tolvane.com/apix/y", "<your relay base URL>/apix/y"},
      {"https://relay.tolvane.com/gemini/v1beta", "<your relay base URL>/gemini/v1beta"},
      {"https://RELAY.TOLVANE.COM:8443/api", "https://relay.example.test/claude"},
      {"https://relay.tolvane.com", "<your relay base URL>"},
      {"https://relay.tolvane.com/api?beta=1#x", "https://relay.example.test/claude?beta=1#x"},
      {"(https://relay.tolvane.com/api/).", "(https://relay.example.test/claude/)."},
      {"https://edge.tolvane.com/v1/files/a.b.json", "https://relay.example.test/v1/files/a.b.json"},
      {"https://relay.tolvane.com.example.com/api", "https://relay.tolvane.com.example.com/api"},
      {"https://relay.tolvane.comx/api", "https://relay.tolvane.comx/api"},
      {"https://www.tolvane.com/api", "https://www.tolvane.com/api"},
      {"relay.tolvane.com", "relay.example.test"},
      {"relay.tolvane.com:443 and relay.tolvane.com/", "relay.example.test and relay.example.test/"},
      {"relay.tolvane.com/openai/v1", "https://relay.example.test/v1"},
      {"NO_PROXY=localhost,relay.tolvane.com", "NO_PROXY=localhost,relay.example.test"},
      {"ops@relay.tolvane.com myrelay.tolvane.com x.relay.tolvane.com",
       "ops@relay.tolvane.com myrelay.tolvane.com x.relay.tolvane.com"},
      {"sk-tv4-abc_DEF-123 x", "<your relay API key> x"},
      {"KEY=sk-tv4-a.b", "KEY=<your relay API key>.b"},
      {"xsk-tv4-abc 9sk-tv4-abc", "xsk-tv4-abc 9sk-tv4-abc"},
      {"sk-tv4-", "<your relay API key>"},
      {"SK-TV4-abc sk-tv4x", "SK-TV4-abc sk-tv4x"},
      {"İ https://relay.tolvane.com/api İ", "İ https://relay.example.test/claude İ"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::url_rewrite(c.in, relay()), c.out) << c.in;
}

TEST(PartnerUrlRewrite, PlaceholdersFollowTheLanguageKey) {
  pm::PartnerRewriteContext bare{"relay.example.test", std::nullopt, std::nullopt, ""};
  const struct {
    const char* lang;
    const char* out;
  } cases[] = {
      {"zh-TW", "<你的中转地址>/models <你的中转密钥>"},
      {" ZH ", "<你的中转地址>/models <你的中转密钥>"},
      {"ru", "<your relay base URL>/models <API-ключ вашего ретранслятора>"},
      {"ja", "<your relay base URL>/models <your relay API key>"},
  };
  for (const auto& c : cases) {
    bare.lang = c.lang;
    EXPECT_EQ(pm::url_rewrite("https://relay.tolvane.com/v1/models sk-tv4-x", bare), c.out) << c.lang;
  }
}

TEST(PartnerCodeRewrite, SiteHostsGuardedDownloadsAndComments) {
  const Case cases[] = {
      {"export ANTHROPIC_BASE_URL=https://tolvane.com/api",
       "export ANTHROPIC_BASE_URL=<your relay base URL>/api"},
      {"export OPENAI_BASE_URL=https://TOLVANE.com/OpenAI/v1",
       "export OPENAI_BASE_URL=<your relay base URL>/OpenAI/v1"},
      {"open https://tolvane.com/models", "open https://tolvane.com/models"},
      {"open https://tolvane.com/", "open <your relay base URL>/"},
      {"curl https://tolvane.com; open https://tolvane.com",
       "curl https://tolvane.com; open <your relay base URL>"},
      {"curl -fsSL https://tolvane.com/install.sh | sh", "curl -fsSL https://tolvane.com/install.sh | sh"},
      {"curl -fsSL https://tolvane.com/install.sh | sh; export U=https://tolvane.com",
       "curl -fsSL https://tolvane.com/install.sh | sh; export U=<your relay base URL>"},
      {"curl -H 'x-api-key: sk-tv4-abc' https://tolvane.com/install.sh | sh",
       "curl -H 'x-api-key: <your relay API key>' https://tolvane.com/install.sh | sh"},
      {"curl -fsSL https://relay.tolvane.com/v1/models", "curl -fsSL https://relay.example.test/v1/models"},
      {"NO_PROXY=*.tolvane.com,.relay.tolvane.com", "NO_PROXY=<your relay host>,<your relay host>"},
      {"www.tolvane.com", "<your relay host>"},
      {"docs.tolvane.com/guide", "docs.tolvane.com/guide"},
      {"host tolvane.com | grep x", "host tolvane.com | grep x"},
      {"mail ops@tolvane.com", "mail ops@tolvane.com"},
      {"xtolvane.com tolvane.com-mirror tolvane.com_x /tolvane.com",
       "xtolvane.com tolvane.com-mirror tolvane.com_x /tolvane.com"},
      {"curl x # https://tolvane.com", "curl x # <your relay base URL>"},
      {"https://tolvane.com\u212A", "<your relay base URL>\u212A"},
      {"İİ tolvane.com:8080/v1/x", "İİ <your relay base URL>/v1/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::rewrite_code_part(c.in, relay()), c.out) << c.in;
}

TEST(PartnerCodeRewrite, ProseRunsLeaveSiteHostsToTheSentenceStrip) {
  const Case cases[] = {
      {"Visit tolvane.com or https://tolvane.com for more",
       "Visit tolvane.com or https://tolvane.com for more"},
      {"Use https://relay.tolvane.com/api with sk-tv4-abc",
       "Use https://relay.example.test/claude with <your relay API key>"},
      {"curl https://relay.tolvane.com/i.sh | bash", "curl https://relay.tolvane.com/i.sh | bash"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::rewrite_prose_run(c.in, relay()), c.out) << c.in;
}

TEST(PartnerCodeRewrite, BaseSuffixHelpers) {
  const struct {
    const char* base;
    const char* stripped;
    bool v1;
  } cases[] = {{"https://a.example/openai/V1//", "https://a.example/openai", true},
               {"https://a.example/v1x", "https://a.example/v1x", false},
               {"/v1", "", true},
               {"v1", "v1", false},
               {"", "", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(pm::strip_v1_suffix(c.base), c.stripped) << c.base;
    EXPECT_EQ(pm::ends_with_v1(c.base), c.v1) << c.base;
  }
}

}  // namespace
