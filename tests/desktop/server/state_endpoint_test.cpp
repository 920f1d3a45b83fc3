#include "server/state_endpoint.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_server.hpp"

namespace tv4::server {
namespace {

using namespace std::chrono_literals;

// A fake scan that counts its runs and may hold them until released.
struct CountingScan {
  std::atomic<int> runs{0};
  std::vector<std::string> result{"zed"};
  std::shared_future<void> gate;
  std::function<void()> during;

  void install(app_state::AppState& app) {
    app.core->with([this](app_state::CoreContext& c) {
      c.endpoint_scanner = [this](const app_state::CoreContext&) {
        ++runs;
        if (gate.valid()) gate.wait();
        if (during) during();
        return result;
      };
    });
  }
};

importers::SharedEndpointScanCache cache_of(app_state::AppState& app) {
  return app.core->with([](app_state::CoreContext& c) { return c.endpoint_scan; });
}

void age_cache(app_state::AppState& app, std::chrono::milliseconds age) {
  auto cache = cache_of(app);
  std::lock_guard lock(cache->mutex);
  cache->value.computed_at = std::chrono::steady_clock::now() - age;
}

nlohmann::json body_of(const std::optional<test::RawResponse>& res) {
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  return nlohmann::json::parse(res->body);
}

TEST(StateEndpoint, ScanIsReusedUnderFiveSecondsAndRecomputedAtFive) {
  test::DesktopServer s;
  CountingScan scan;
  scan.install(s.state);
  EXPECT_EQ(body_of(s.request("GET", "/api/state"))["own_endpoint_tools"], nlohmann::json({"zed"}));
  scan.result = {"opencode"};
  EXPECT_EQ(body_of(s.request("GET", "/api/state"))["own_endpoint_tools"], nlohmann::json({"zed"}));
  EXPECT_EQ(scan.runs, 1);

  struct Case {
    std::chrono::milliseconds age;
    int runs;
  };
  for (const Case c : {Case{4900ms, 1}, Case{5000ms, 2}}) {
    SCOPED_TRACE(c.age.count());
    age_cache(s.state, c.age);
    s.request("GET", "/api/state");
    EXPECT_EQ(scan.runs, c.runs);
  }
  EXPECT_EQ(body_of(s.request("GET", "/api/state"))["own_endpoint_tools"], nlohmann::json({"opencode"}));
}

TEST(StateEndpoint, AnInvalidationDuringTheScanStoresNothing) {
  test::DesktopServer s;
  CountingScan scan;
  auto cache = cache_of(s.state);
  scan.during = [&] {
    importers::ScanInputs in;
    in.endpoint_scan = cache;
    importers::invalidate_endpoint_scan(in);
  };
  scan.install(s.state);
  const auto state = body_of(s.request("GET", "/api/state"));
  EXPECT_FALSE(state.contains("own_endpoint_tools"));
  {
    std::lock_guard lock(cache->mutex);
    EXPECT_FALSE(cache->value.value);
  }
  // Nothing stored, so the next request scans again and keeps its list.
  scan.during = nullptr;
  EXPECT_EQ(body_of(s.request("GET", "/api/state"))["own_endpoint_tools"], nlohmann::json({"zed"}));
  EXPECT_EQ(scan.runs, 2);
}

TEST(StateEndpoint, EmptyListIsPresentAndAFailedScanLeavesTheKeyOut) {
  test::DesktopServer s;
  CountingScan scan;
  scan.result = {};
  scan.install(s.state);
  EXPECT_EQ(body_of(s.request("GET", "/api/state"))["own_endpoint_tools"], nlohmann::json::array());
  scan.during = [] { throw std::runtime_error("scan broke"); };
  age_cache(s.state, 5s);
  EXPECT_FALSE(body_of(s.request("GET", "/api/state")).contains("own_endpoint_tools"));
}

TEST(StateEndpoint, TheKeyGoesOnlyToRequestsThatPassTheLocalCheck) {
  test::DesktopServer s;
  CountingScan scan;
  scan.install(s.state);
  s.state.state->with([](state::DesktopState& st) { st.full_api_key = "sk-relay-123"; });
  const std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    bool key;
  };
  const Case cases[] = {
      {"no token", "", false},
      {"wrong token", "x-tolvane-token: tv4_ui_nope\r\n", false},
      {"token", token, true},
      {"token from the UI origin", token + "Origin: http://127.0.0.1:1234\r\n", true},
      {"token from a foreign origin", token + "Origin: https://evil.example\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto state = body_of(s.request("GET", "/api/state", c.headers));
    ASSERT_TRUE(state.contains("full_api_key"));
    EXPECT_EQ(state["full_api_key"], c.key ? nlohmann::json("sk-relay-123") : nlohmann::json(nullptr));
  }
}

TEST(StateEndpoint, HealthStaysQuickWhileManyStaleRequestsWaitOnOneSlowScan) {
  test::DesktopServer s;
  CountingScan scan;
  std::promise<void> release;
  scan.gate = release.get_future().share();
  scan.install(s.state);

  std::vector<std::future<std::optional<test::RawResponse>>> waiting;
  for (int i = 0; i < 100; ++i)
    waiting.push_back(std::async(std::launch::async, [&s] { return s.request("GET", "/api/state"); }));
  while (scan.runs == 0) std::this_thread::sleep_for(1ms);

  // The scan is still held: health answers anyway, and every state request is still waiting.
  for (int i = 0; i < 5; ++i) {
    const auto health = s.request("GET", "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200u);
  }
  for (auto& w : waiting) EXPECT_EQ(w.wait_for(0ms), std::future_status::timeout);

  release.set_value();
  for (auto& w : waiting) {
    const auto res = w.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
  }
  EXPECT_EQ(scan.runs, 1);
}

TEST(StateEndpoint, RelayContextRule) {
  state::DesktopState st;
  EXPECT_FALSE(relay_context_rule(std::vector<std::string>{"zed"}, st));
  st.declared_relay = "relay.example.com";
  EXPECT_TRUE(relay_context_rule(std::nullopt, st));
  st.declared_relay.reset();
  st.partner_mode = true;
  EXPECT_TRUE(relay_context_rule(std::vector<std::string>{}, st));
}

}  // namespace
}  // namespace tv4::server
