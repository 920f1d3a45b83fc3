/*
 * Exercises the knowledge base routes /api/kb/search and /api/kb/doc against the real corpus:
 * access, query checking, language choice and which guides are withheld. Requests go through
 * get(), which adds the session token, and get_json(), which also insists on a 200 JSON reply. The
 * last test changes the server's state between requests and measures each answer against the one
 * taken at the start. Exact titles, slugs and counts are pinned, so an edit to the corpus can
 * require an edit here.
 */
#include "server/kb.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "kb_store/corpus.hpp"

namespace tv4::server {
namespace {

using nlohmann::json;

struct KbRoutes : ::testing::Test {
  test::DesktopServer s;
  std::optional<test::RawResponse> get(const std::string& target) {
    return s.request("GET", target, "x-tolvane-token: " + s.state.session_token + "\r\n");
  }
  // Uses EXPECT and returns null on failure, since the ASSERT macros of gtest cannot be used in a
  // function that returns a value.
  json get_json(const std::string& target) {
    auto res = get(target);
    EXPECT_TRUE(res && res->status == 200) << target;
    if (!res || res->status != 200) return json();
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    return json::parse(res->body);
  }
};

// The foreign request carries a valid token and is still refused, so the token does not outweigh
// the Origin.
TEST_F(KbRoutes, RefuseForeignOriginsAndMissingTokens) {
  for (const char* target : {"/api/kb/search?q=zed", "/api/kb/doc/kb-ide-zed"}) {
    auto none = s.request("GET", target);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 401) << target;
    auto foreign = s.request(
        "GET", target, "Origin: http://evil.example\r\nx-tolvane-token: " + s.state.session_token + "\r\n");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << target;
  }
}

// The limit is clamped to 1 through 100 without an error: 0 becomes 1 and 1000 becomes 100. With
// 96 guides the latter returns 96 hits. The total counts the matches before the limit cuts the
// list, so it stays 96 even for limit=3.
TEST_F(KbRoutes, SearchClampsTheLimitAndRejectsBadQueries) {
  const std::vector<std::pair<std::string, std::size_t>> limits = {
      {"/api/kb/search?limit=0", 1}, {"/api/kb/search?limit=1000", 100}, {"/api/kb/search?limit=3", 3}};
  const auto size = kb_store::corpus().size();
  for (const auto& [target, most] : limits) {
    auto j = get_json(target);
    EXPECT_EQ(j["total"], size) << target;
    EXPECT_EQ(j["hits"].size(), std::min(most, size)) << target;
  }
  // Without any parameter the limit is 24. Pinning the first and last hit of that page guards the
  // browse order.
  auto browse = get_json("/api/kb/search");
  EXPECT_EQ(browse["total"], 96);
  ASSERT_EQ(browse["hits"].size(), 24u);
  EXPECT_EQ(browse["hits"][0]["slug"], "getting-started/claude-code-tutorial");
  EXPECT_EQ(browse["hits"][0]["source"], "local_static_v1");
  EXPECT_EQ(browse["hits"][23]["slug"], "usage/cost-optimization");

  // A known key given twice, a limit that is no unsigned number and a broken percent escape are
  // refused, not silently repaired.
  for (const char* target :
       {"/api/kb/search?q=a&q=b", "/api/kb/search?lang=en&lang=ru", "/api/kb/search?limit=ten",
        "/api/kb/search?limit=-1", "/api/kb/search?category=x&category=y",
        "/api/kb/doc/kb-ide-zed?lang=en&lang=ru", "/api/kb/search?q=%zz"}) {
    auto res = get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << target;
  }
  // Keys outside the four are ignored, even repeated.
  EXPECT_EQ(get_json("/api/kb/search?x=1&x=2&limit=2")["hits"].size(), 2u);
}

TEST_F(KbRoutes, SearchScoresInTheRequestedLanguage) {
  auto j = get_json("/api/kb/search?q=zed%20editor&lang=ru&limit=5");
  ASSERT_FALSE(j["hits"].empty());
  const auto& top = j["hits"][0];
  EXPECT_EQ(top["slug"], "ide/zed");
  // Scored hits carry no source key, unlike the hits of the plain listing above.
  EXPECT_FALSE(top.contains("source"));
  EXPECT_EQ(top["title"], "Настройка редактора Zed");
  EXPECT_TRUE(top["config_rows"][0].contains("label"));
  // The category filter ignores case, whereas ids and slugs in the document route do not.
  auto ide = get_json("/api/kb/search?category=IDE&limit=100");
  for (const auto& h : ide["hits"]) EXPECT_EQ(h["category"], "ide");
}

// A guide answers to its doc_id or its full slug, with the slash sent as %2F; "zed" is neither and
// gives 404. Blanks around the id are trimmed. An unsupported language such as ja falls back to
// English, while zh-TW, an empty value and no value give Chinese.
TEST_F(KbRoutes, DocumentByIdOrSlugInOneLanguage) {
  struct Case {
    std::string target;
    unsigned status;
    const char* title;  // nullptr: not checked
  };
  const std::vector<Case> cases = {
      {"/api/kb/doc/kb-ide-zed", 200, "Zed 编辑器配置"},
      {"/api/kb/doc/ide%2Fzed?lang=en", 200, "Zed editor setup"},
      {"/api/kb/doc/%20kb-ide-zed%09?lang=ru", 200, "Настройка редактора Zed"},
      {"/api/kb/doc/kb-ide-zed?lang=ja", 200, "Zed editor setup"},
      {"/api/kb/doc/kb-ide-zed?lang=zh-TW", 200, "Zed 编辑器配置"},
      {"/api/kb/doc/kb-ide-zed?lang=", 200, "Zed 编辑器配置"},
      // Without a relay of the user's own, a guide on the denylist is served.
      {"/api/kb/doc/kb-ide-codex?lang=en", 200, "Codex CLI setup"},
      {"/api/kb/doc/KB-IDE-ZED", 404, nullptr},
      {"/api/kb/doc/IDE%2Fzed", 404, nullptr},
      {"/api/kb/doc/kb-ide-nothing", 404, nullptr},
      {"/api/kb/doc/zed", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    ASSERT_TRUE(res) << c.target;
    EXPECT_EQ(res->status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res->body, "") << c.target;
    }
    if (c.title) {
      EXPECT_EQ(json::parse(res->body)["title"], c.title) << c.target;
    }
  }

  auto zed = get_json("/api/kb/doc/kb-ide-zed?lang=en");
  EXPECT_EQ(zed["blueprint_id"], "zed");
  EXPECT_TRUE(zed["steps"].get<std::string>().find("api_url") != std::string::npos);
  // The key order is checked on the raw text, because a parsed json object sorts its keys and
  // loses it.
  auto raw = get("/api/kb/doc/kb-ide-zed?lang=en");
  ASSERT_TRUE(raw);
  const std::vector<std::string> order = {
      "\"doc_id\"", "\"slug\"",        "\"category\"",     "\"target_app\"",  "\"blueprint_id\"",
      "\"title\"",  "\"description\"", "\"quick_answer\"", "\"config_rows\"", "\"steps\""};
  std::size_t at = 0;
  for (const auto& k : order) {
    // Each search starts at the previous key, so a key that stands too early is not found and the
    // assertion fails.
    auto pos = raw->body.find(k, at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  // A guide without a catalogue app leaves the key out.
  EXPECT_FALSE(get_json("/api/kb/doc/kb-ide-acp").contains("blueprint_id"));
}

// Partner mode (a relay of the user's own) and relay context (a declared
// relay) withhold the denylisted guides and reshape the texts.
TEST_F(KbRoutes, PartnerModeAndRelayContextShapeWhatIsServed) {
  const auto plain = get_json("/api/kb/search?lang=en&limit=100");
  // Edits the live state under with(), so the next request already sees the change.
  auto set = [&](auto fn) { s.state.state->with([&](state::DesktopState& st) { fn(st); }); };
  auto names_vendor_domain = [](const std::string& text) {
    return text.find("tolvane.com") != std::string::npos;
  };

  set([](state::DesktopState& st) {
    st.relay = state::RelayInfo{"relay.example.test", "https://relay.example.test/claude",
                                "https://relay.example.test/v1", std::nullopt};
    st.partner_mode = true;
  });
  const auto partner = get_json("/api/kb/search?lang=en&limit=100");
  ASSERT_LT(partner["hits"].size(), plain["hits"].size());
  // The limit of 100 is above the size of the corpus, so no list is cut, and both differences
  // equal the number of withheld guides.
  EXPECT_EQ(plain["total"].get<std::size_t>() - partner["total"].get<std::size_t>(),
            plain["hits"].size() - partner["hits"].size());
  for (const auto& h : partner["hits"]) {
    EXPECT_FALSE(kb_store::is_partner_denied(h["doc_id"].get<std::string>())) << h["doc_id"];
    for (const char* field : {"title", "description", "quick_answer"}) {
      EXPECT_FALSE(names_vendor_domain(h[field].get<std::string>())) << h["doc_id"] << " " << field;
    }
  }
  // Denied guides disappear from the document route as if unknown.
  auto codex = get("/api/kb/doc/kb-ide-codex?lang=en");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->status, 404);
  EXPECT_EQ(codex->body, "");
  const auto zed = get_json("/api/kb/doc/kb-ide-zed?lang=en");
  EXPECT_EQ(zed["title"], "Zed editor setup");
  const auto steps = zed["steps"].get<std::string>();
  // The steps are reshaped too: neither the vendor's key prefix nor its relay address may remain
  // in them.
  EXPECT_EQ(steps.find("sk-tv4-"), std::string::npos) << steps;
  EXPECT_EQ(steps.find("https://relay.tolvane.com"), std::string::npos) << steps;

  set([](state::DesktopState& st) {
    st.relay.reset();
    st.partner_mode = false;
    st.declared_relay = "relay.example.test";
  });
  codex = get("/api/kb/doc/kb-ide-codex?lang=en");
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->status, 404);
  const auto relay_context = get_json("/api/kb/search?lang=en&limit=100");
  EXPECT_EQ(relay_context["hits"].size(), partner["hits"].size());

  set([](state::DesktopState& st) { st.declared_relay.reset(); });
  // With the declared relay gone the answer equals the first one, so the reshaping works on each
  // reply and does not alter the corpus.
  EXPECT_EQ(get_json("/api/kb/search?lang=en&limit=100"), plain);
}

}  // namespace
}  // namespace tv4::server
