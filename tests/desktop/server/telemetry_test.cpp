// POST /api/telemetry/event and POST /api/settings/telemetry through the real router.
#include "server/telemetry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop_server.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"

namespace {

using nlohmann::json;
using tv4::test::DesktopServer;

std::string json_headers(const DesktopServer& s) {
  return "Content-Type: application/json\r\nx-tolvane-token: " + s.state.session_token + "\r\n";
}

std::vector<tv4::telemetry::BehaviorEventRecord> queued(const DesktopServer& s) {
  return s.state.telemetry->queue->with([](const auto& q) { return std::vector(q.begin(), q.end()); });
}

TEST(TrackTelemetryRoute, RecordsTheEventAndAnswersTheSwitch) {
  DesktopServer s;
  auto r =
      s.request("POST", "/api/telemetry/event", json_headers(s),
                R"({"event_name":"ui_open","target":"settings","result":"  ","lang":"ja","duration_ms":42,)"
                R"("props":{"tab":"relay"},"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"ok":true,"enabled":true})");
  const auto q = queued(s);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].event_name, "ui_open");
  EXPECT_EQ(q[0].target, "settings");
  EXPECT_EQ(q[0].result, "ok");
  EXPECT_EQ(q[0].locale, "ja");
  EXPECT_EQ(q[0].duration_ms, 42u);
  EXPECT_EQ(q[0].props, (json{{"tab", "relay"}}));

  // A blank name is not recorded, and the answer does not tell.
  r = s.request("POST", "/api/telemetry/event", json_headers(s),
                R"({"event_name":"   ","duration_ms":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"enabled":true})");
  EXPECT_EQ(queued(s).size(), 1u);
}

TEST(TrackTelemetryRoute, RefusesBeforeRecordingAnything) {
  DesktopServer s;
  const std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", "Content-Type: application/json\r\n", R"({"event_name":"e"})", 401},
      {"foreign origin", "Content-Type: application/json\r\nOrigin: http://evil.example\r\n" + token,
       R"({"event_name":"e"})", 403},
      {"not JSON content", "Content-Type: text/plain\r\n" + token, R"({"event_name":"e"})", 415},
      {"not JSON", json_headers(s), "{", 400},
      {"no name", json_headers(s), R"({"target":"t"})", 422},
      {"null target", json_headers(s), R"({"event_name":"e","target":null})", 422},
      {"number as lang", json_headers(s), R"({"event_name":"e","lang":5})", 422},
      {"negative duration", json_headers(s), R"({"event_name":"e","duration_ms":-1})", 422},
      {"fractional duration", json_headers(s), R"({"event_name":"e","duration_ms":1.5})", 422},
      {"repeated key", json_headers(s), R"({"event_name":"e","event_name":"f"})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = s.request("POST", "/api/telemetry/event", c.headers, c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401 || c.status == 403) {
      EXPECT_EQ(r->body, "");
    }
    EXPECT_TRUE(queued(s).empty());
  }
}

TEST(SetTelemetryRoute, SwitchingOffEmptiesTheQueueAndSavesTheChoice) {
  DesktopServer s;
  for (int i = 0; i < 3; ++i) tv4::telemetry::track_event(*s.state.telemetry, "e", "", "", "en");

  auto refused = s.request("POST", "/api/settings/telemetry", "Content-Type: application/json\r\n",
                           R"({"enabled":false})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "");
  EXPECT_EQ(queued(s).size(), 3u);
  for (const char* bad : {R"({})", R"({"enabled":"no"})"}) {
    auto r = s.request("POST", "/api/settings/telemetry", json_headers(s), bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422u) << bad;
  }
  EXPECT_TRUE(s.state.telemetry->enabled->load());

  auto off = s.request("POST", "/api/settings/telemetry", json_headers(s), R"({"enabled":false})");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200u);
  EXPECT_EQ(json::parse(off->body)["telemetry_enabled"], false);
  EXPECT_TRUE(queued(s).empty());
  EXPECT_FALSE(s.state.telemetry->enabled->load());
  std::ifstream saved(s.state.state_path);
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_EQ(json::parse(text.str())["telemetry_enabled"], false);

  auto r = s.request("POST", "/api/telemetry/event", json_headers(s), R"({"event_name":"e"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok":true,"enabled":false})");
  EXPECT_TRUE(queued(s).empty());

  auto on = s.request("POST", "/api/settings/telemetry", json_headers(s), R"({"enabled":true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(json::parse(on->body)["telemetry_enabled"], true);
  EXPECT_TRUE(queued(s).empty());  // nothing old comes back
  EXPECT_TRUE(s.state.telemetry->enabled->load());
}

}  // namespace
