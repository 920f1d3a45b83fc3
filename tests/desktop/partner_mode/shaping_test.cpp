#include "partner_mode/shaping.hpp"

#include <gtest/gtest.h>

namespace {

namespace pm = tv4::partner_mode;
using nlohmann::json;
using tv4::kb_store::KbSearchHit;

KbSearchHit hit(std::string id, std::string title) {
  KbSearchHit h;
  h.doc_id = std::move(id);
  h.title = std::move(title);
  h.description = "Choose a TV4 plan. Then install.";
  h.config_rows = {{"Key", "sk-tv4-abc"}};
  h.l2_detail_md = "```\nexport U=https://relay.tolvane.com/api\n```";
  h.artifacts = {
      json{{"title", "Sign up at tolvane.com."}, {"cmd", "curl https://relay.tolvane.com/v1/models"}}};
  return h;
}

TEST(PartnerShaping, FilterKbHitsByMode) {
  const std::vector<KbSearchHit> hits = {hit("kb-ide-zed", "Zed via tolvane.com. Works."),
                                         hit("kb-ide-codex", "Codex"), hit("kb-ide-cursor", "Cursor")};
  const tv4::state::RelayInfo relay{"relay.example.test", "https://relay.example.test/claude",
                                    "https://relay.example.test/v1", std::nullopt};

  const auto neither = pm::filter_kb_hits(hits, std::nullopt, false, "en");
  ASSERT_EQ(neither.size(), 3u);
  EXPECT_EQ(tv4::kb_store::to_json(neither[0]), tv4::kb_store::to_json(hits[0]));

  const auto context = pm::filter_kb_hits(hits, std::nullopt, true, "en");
  ASSERT_EQ(context.size(), 2u);
  EXPECT_EQ(context[1].doc_id, "kb-ide-cursor");
  EXPECT_EQ(context[0].description, "Then install.");
  EXPECT_EQ(context[0].artifacts, hits[0].artifacts);

  // A relay saved wins over the relay-context flag.
  const auto partner = pm::filter_kb_hits(hits, relay, true, "en");
  ASSERT_EQ(partner.size(), 2u);
  EXPECT_EQ(partner[0].title, "Works.");
  EXPECT_EQ(partner[0].config_rows[0].value, "<your relay API key>");
  EXPECT_EQ(partner[0].l2_detail_md, "```\nexport U=https://relay.example.test/claude\n```");
  EXPECT_EQ(partner[0].artifacts[0],
            (json{{"title", ""}, {"cmd", "curl https://relay.example.test/v1/models"}}));
}

TEST(PartnerShaping, ProviderContextSharesOnlyCheckedValues) {
  tv4::state::DesktopState state;
  EXPECT_EQ(pm::provider_context(state), std::nullopt);

  struct Case {
    const char* name;
    tv4::state::RelayInfo relay;
    pm::ProviderContext expected;
  };
  const std::string mixed40 = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
  const Case cases[] = {
      {"bases normalised, host dot dropped",
       {"relay.example.test.", "https://relay.example.test./claude/v1", "https://relay.example.test/openai",
        tv4::state::RelayProfile{"varnel", "Varnel", "https://docs.example.test/?lang=en",
                                 "https://example.test/help"}},
       {"partner", "relay.example.test", "https://relay.example.test/claude",
        "https://relay.example.test/openai/v1", "varnel", "Varnel", "https://docs.example.test/?lang=en",
        "https://example.test/help"}},
      {"IPv6 host, plain http to loopback only",
       {"0:0::1", "http://[::1]:8080/api", "http://relay.example.test/v1", std::nullopt},
       {"partner", "[::1]", "http://[::1]:8080/api", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
        std::nullopt}},
      {"profile values that fail their checks",
       {"relay.example.test", "not a url", "https://relay.example.test/v1?key=abc",
        tv4::state::RelayProfile{"Varnel", "<b>Varnel</b>", "https://docs.example.test/?token=abc",
                                 "ftp://x.test"}},
       {"partner", "relay.example.test", std::nullopt, "https://relay.example.test/v1", std::nullopt,
        std::nullopt, std::nullopt, std::nullopt}},
      {"a key-like profile name",
       {"relay.example.test", "https://relay.example.test", "https://relay.example.test/v1",
        tv4::state::RelayProfile{"sk-live", "Relay " + mixed40, "", ""}},
       {"partner", "relay.example.test", "https://relay.example.test", "https://relay.example.test/v1",
        std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    state.relay = c.relay;
    EXPECT_EQ(pm::provider_context(state), c.expected) << c.name;
  }
  state.relay = cases[1].relay;
  EXPECT_EQ(pm::to_json(*pm::provider_context(state)).dump(),
            R"({"mode":"partner","relay_host":"[::1]","anthropic_base":"http://[::1]:8080/api"})");
}

}  // namespace
