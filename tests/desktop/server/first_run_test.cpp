/*
 * Drives POST /api/first-run and POST /api/apps/sync-all over HTTP and compares the reply, the
 * state in memory and the state file on disk. A test seeds the state with set(), sends a request
 * and then reads back get() and the saved JSON, so an answer that reaches only one of these places
 * is caught. The endpoint scanner is replaced by a stub that counts its runs and finds "zed",
 * which shows whether a route scanned or kept the stored list. A refused request has to leave both
 * the memory and the disk alone.
 */
#include "server/first_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "desktop_server.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using state::DesktopState;
using state::InstalledAppRecord;

struct FirstRun : ::testing::Test {
  test::DesktopServer s;
  // Atomic because the stub may count on a server thread while the test body reads the value.
  std::atomic<int> scans{0};

  void SetUp() override {
    // Installed before the first request, so the result does not depend on the tools of the
    // machine that runs the tests.
    s.state.core->with([&](app_state::CoreContext& c) {
      c.endpoint_scanner = [this](const app_state::CoreContext&) {
        ++scans;
        return std::vector<std::string>{"zed"};
      };
    });
  }

  std::string token() const { return "x-tolvane-token: " + s.state.session_token + "\r\n"; }
  // The headers are joined as raw text, so each one passed in must end with CRLF, as token() does.
  std::optional<test::RawResponse> post_json(const std::string& target, const std::string& body,
                                             const std::string& headers) {
    return s.request("POST", target, "Content-Type: application/json\r\n" + headers, body);
  }
};

TEST_F(FirstRun, RecordsTheDeclaredRelayFromTheAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // declared_relay beforehand
    std::string body;
    unsigned status;
    // Expected declared_relay afterwards; in a refused row it equals the value beforehand.
    std::optional<std::string> after;
  };
  const std::optional<std::string> none;
  // The source decides what is stored. "relay" needs a known provider id in its exact case,
  // "other_relay" stores the literal "other" even if varnel is named, and "none" and "skip" keep
  // what was there. Matching is exact, so "Relay" and " skip" are refused. All accepted answers
  // finish the first run, including a skip.
  const Case cases[] = {
      {"built-in provider", none, R"({"source":"relay","provider_id":"varnel"})", 200, "varnel"},
      {"provider replaces an earlier answer", "other", R"({"source":"relay","provider_id":"varnel"})", 200,
       "varnel"},
      {"unknown provider", none, R"({"source":"relay","provider_id":"nobody"})", 400, none},
      {"provider id in another case", none, R"({"source":"relay","provider_id":"Varnel"})", 400, none},
      {"relay without provider", none, R"({"source":"relay"})", 400, none},
      {"source in another case", none, R"({"source":"Relay","provider_id":"varnel"})", 400, none},
      {"source with blanks", none, R"({"source":" skip"})", 400, none},
      {"unknown source", "other", R"({"source":"later"})", 400, "other"},
      {"other relay, provider ignored", none, R"({"source":"other_relay","provider_id":"varnel"})", 200,
       "other"},
      {"none keeps the earlier answer", "varnel", R"({"source":"none"})", 200, "varnel"},
      {"skip keeps the earlier answer", "other", R"({"source":"skip","provider_id":"varnel"})", 200, "other"},
      {"skip with nothing earlier", none, R"({"source":"skip","extra":[1,2]})", 200, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An accepted row leaves a file behind. Without this removal, "unknown provider" would find
    // the file of the row before it and fail its check that nothing was saved.
    fs::remove(s.state.state_path);
    DesktopState st;
    st.declared_relay = c.before;
    // Replaces the whole state, which also puts first_run_done back to false for the next row.
    s.state.state->set(st);

    const auto res = post_json("/api/first-run", c.body, token());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const DesktopState now = s.state.state->get();
    EXPECT_EQ(now.declared_relay, c.after);
    EXPECT_EQ(now.first_run_done, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(res->body, "");
      EXPECT_FALSE(fs::exists(s.state.state_path));
      continue;
    }
    const auto body = nlohmann::json::parse(res->body);
    EXPECT_EQ(body["first_run_done"], true);
    // The key has to be present with null when nothing is declared: body is const, and a const
    // lookup of a missing key is not allowed in nlohmann::json.
    EXPECT_EQ(body["declared_relay"], c.after ? nlohmann::json(*c.after) : nlohmann::json(nullptr));
    EXPECT_EQ(body["own_endpoint_tools"], nlohmann::json({"zed"}));  // the reply is refreshed
    const auto saved = nlohmann::json::parse(test::read_file(s.state.state_path));
    EXPECT_EQ(saved["first_run_done"], true);
    EXPECT_EQ(saved["declared_relay"], body["declared_relay"]);
  }
}

// The first five rows carry no token and still get 422, 400 or 415 instead of 401, which proves
// that the body is examined first. Only the last two bodies are valid, and they reach the access
// checks: no token gives 401, a foreign Origin gives 403 even with the right token.
TEST_F(FirstRun, MalformedBodiesAreRefusedBeforeTheTokenCheck) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::string json_type = "Content-Type: application/json\r\n";
  const Case cases[] = {
      {"missing source", json_type, R"({"provider_id":"varnel"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `source`"},
      {"source twice", json_type, R"({"source":"none","source":"skip"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `source`"},
      {"source not a string", json_type, R"({"source":1})", 422,
       "Failed to deserialize the JSON body into the target type: source: invalid type: integer `1`, "
       "expected a string"},
      {"not JSON", json_type, "{", 400, ""},
      {"plain text", "Content-Type: text/plain\r\n", R"({"source":"none"})", 415,
       "Expected request with `Content-Type: application/json`"},
      {"valid body, no token", json_type, R"({"source":"none"})", 401, ""},
      {"valid body, foreign page", json_type + token() + "Origin: https://evil.example\r\n",
       R"({"source":"none"})", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = s.request("POST", "/api/first-run", c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Only the fixed prefix is compared here; the detail after it is left open.
    if (c.status == 400) {
      EXPECT_TRUE(res->body.starts_with("Failed to parse the request body as JSON: ")) << res->body;
    } else {
      EXPECT_EQ(res->body, c.text);
    }
  }
  // One check after the loop is enough, since a single accepted row would have set the flag and
  // written the file.
  EXPECT_FALSE(s.state.state->get().first_run_done);
  EXPECT_FALSE(fs::exists(s.state.state_path));
}

// Sync-all touches two fields of a record and keeps the rest. For example zed goes from {false,
// false, false, "none", "snap_z"} to {false, false, true, "tv4", "snap_z"}, so even an app that is
// not installed is bound and its snapshot id survives.
TEST_F(FirstRun, SyncAllBindsEveryRecordAndRecomputesTheRelayWithoutAScan) {
  DesktopState st;
  st.installed_apps = {
      {"zed", InstalledAppRecord{false, false, false, "none", "snap_z"}},
      {"aider", InstalledAppRecord{true, true, false, "byok", std::nullopt}},
      {"claude-code", InstalledAppRecord{true, false, true, "own", "snap_c"}},
  };
  st.byok_configured = true;
  // The two hosts differ only in case. They must count as one relay, and the stored host is
  // expected in lower case.
  st.byok_anthropic_base = "https://ASIA.varnel.example/api";
  st.byok_openai_base = "https://asia.varnel.example/openai";
  // Differs from the stub's "zed", so a scan would show both in the counter and in the reply.
  st.own_endpoint_tools = std::vector<std::string>{"held"};
  s.state.state->set(st);

  const auto res = s.request("POST", "/api/apps/sync-all", token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  EXPECT_EQ(scans, 0);
  // ordered_json keeps the keys as they stand in the reply. Plain json would sort them itself, and
  // the order check below could not fail.
  const auto body = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(body["own_endpoint_tools"], nlohmann::ordered_json({"held"}));

  std::vector<std::string> order;
  for (const auto& [id, rec] : body["installed_apps"].items()) order.push_back(id);
  EXPECT_EQ(order, (std::vector<std::string>{"aider", "claude-code", "zed"}));

  const DesktopState now = s.state.state->get();
  for (const auto& [id, rec] : now.installed_apps) {
    SCOPED_TRACE(id);
    const auto& was = st.installed_apps.at(id);
    EXPECT_EQ(rec, (InstalledAppRecord{was.installed, was.phase1_done, true, "tv4", was.last_snapshot_id}));
  }
  // The relay is derived from the BYOK bases: the shared host matches the built-in varnel profile,
  // and that turns partner mode on.
  ASSERT_TRUE(now.relay);
  EXPECT_EQ(now.relay->host, "asia.varnel.example");
  ASSERT_TRUE(now.relay->profile);
  EXPECT_EQ(now.relay->profile->id, "varnel");
  EXPECT_TRUE(now.partner_mode);
  const auto saved = nlohmann::json::parse(test::read_file(s.state.state_path));
  EXPECT_EQ(saved["installed_apps"]["zed"]["api_source"], "tv4");
}

// The stale relay and partner_mode are seeded so that the recomputation has something to clear.
// With only one of the two bases present no relay can be derived, and the state asks for the BYOK
// data to be entered again.
TEST_F(FirstRun, SyncAllWithoutAppsStillRecomputesTheRelayAndSaves) {
  DesktopState st;
  st.byok_configured = true;
  st.byok_anthropic_base = "https://relay.example/api";  // the other base is missing
  st.relay =
      state::RelayInfo{"stale.example", "https://stale.example", "https://stale.example/v1", std::nullopt};
  st.partner_mode = true;
  s.state.state->set(st);

  const auto res = s.request("POST", "/api/apps/sync-all", token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  const DesktopState now = s.state.state->get();
  EXPECT_TRUE(now.installed_apps.empty());
  EXPECT_FALSE(now.relay);
  EXPECT_FALSE(now.partner_mode);
  EXPECT_TRUE(now.byok_needs_reentry);
  EXPECT_TRUE(fs::exists(s.state.state_path));

  // A token of the wrong value is refused like a missing one, with 401 and an empty body.
  const auto refused = s.request("POST", "/api/apps/sync-all", "x-tolvane-token: tv4_ui_wrong\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "");
}

}  // namespace
}  // namespace tv4::server
