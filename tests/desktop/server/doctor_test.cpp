/*
 * Calls the scan and fix endpoints over HTTP and checks the JSON state they answer with. The
 * fixture starts a DesktopServer, keeps the scan out of the real home and makes one closed port
 * the only known router port, so findings come from files that a test writes into the server's
 * data folder. It then fills the state with a first set of rows, which the endpoints update and,
 * after a scan, save to disk.
 */
#include "server/doctor.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "support/fake_http_server.hpp"

namespace tv4::server {
namespace {

struct DoctorEndpoints : ::testing::Test {
  test::DesktopServer s;
  // Built from s, which therefore has to be declared before it.
  std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  std::uint16_t stopped = test::free_loopback_port();

  void SetUp() override {
    s.state.core->with([&](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.known_router_ports = {stopped};
    });
    // The fix changes a dead-proxy row but does not add one, so the row must exist before a test
    // calls it. With no summary it starts as "pending".
    s.state.state->with([&](state::DesktopState& st) {
      relay_doctor::run_doctor_scan(st, std::nullopt, stopped, relay_doctor::GatewayStatus::NotListening,
                                    std::nullopt);
    });
  }

  // ASSERT_* cannot be used in a function that returns a value, hence the EXPECT and the early
  // return of a null JSON.
  nlohmann::json post(const std::string& path) {
    auto res = s.request("POST", path, token);
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200u) << res->body;
    return nlohmann::json::parse(res->body);
  }

  // A missing row gives a null JSON; indexing that yields null again, so the caller's comparison
  // fails instead of throwing.
  static nlohmann::json row(const nlohmann::json& state, const std::string& id) {
    for (const auto& r : state["doctor_checks"])
      if (r["id"] == id) return r;
    return {};
  }
};

TEST_F(DoctorEndpoints, RefusedWithoutTokenAndNothingProbed) {
  for (const char* path : {"/api/doctor/scan", "/api/doctor/fix"}) {
    SCOPED_TRACE(path);
    auto res = s.request("POST", path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401u);
    EXPECT_EQ(res->body, "");
  }
  // Takes the cache handle out under the core's lock, then locks the cache's own mutex to read it.
  // Unset findings show that neither refused request got as far as checking the tools.
  const auto cache = s.state.core->with([](app_state::CoreContext& c) { return c.dead_proxy; });
  std::lock_guard lock(cache->mutex);
  EXPECT_FALSE(cache->value.findings);
}

TEST_F(DoctorEndpoints, FixWithNothingToFixIsOk) {
  const auto st = post("/api/doctor/fix");
  EXPECT_EQ(row(st, "dead-proxy")["status"], "ok");
  EXPECT_EQ(row(st, "dead-proxy")["detail_en"], "Nothing to fix: no tool config was changed.");
}

TEST_F(DoctorEndpoints, TwoConfigsOnAStoppedPortWarnAndAreSaved) {
  const std::string url = "http://127.0.0.1:" + std::to_string(stopped);
  // The address counts under whatever key it stands: once under "u" here, once inside "env" below,
  // which makes the 2 in the texts.
  test::write_file(s.dir / ".claude.json", R"({"u":")" + url + R"("})");
  test::write_file(s.dir / ".claude/settings.json", R"({"env":{"ANTHROPIC_BASE_URL":")" + url + R"("}})");

  const auto fixed = post("/api/doctor/fix");
  EXPECT_EQ(row(fixed, "dead-proxy")["status"], "warn");
  EXPECT_EQ(row(fixed, "dead-proxy")["detail_en"],
            "2 tool config(s) still point at a stopped local proxy (:" + std::to_string(stopped) +
                ") and were left unchanged. Start that proxy, or set the tool back to your own API address.");
  // The fix repoints nothing.
  EXPECT_EQ(test::read_file(s.dir / ".claude.json"), R"({"u":")" + url + R"("})");

  const auto scanned = post("/api/doctor/scan");
  ASSERT_EQ(scanned["doctor_checks"].size(), 5u);
  EXPECT_EQ(scanned["doctor_checks"][0]["id"], "dead-proxy");
  EXPECT_EQ(scanned["doctor_checks"][0]["status"], "warn");
  // The scan says "point at" where the fix says "still point at", so this also shows that the scan
  // replaced the text of the fix.
  EXPECT_TRUE(
      scanned["doctor_checks"][0]["detail_en"].get<std::string>().starts_with("2 tool config(s) point at"));
  // Read straight after the answer, so the state must be on disk before the endpoint replies.
  const auto saved = nlohmann::json::parse(test::read_file(s.state.state_path));
  EXPECT_EQ(saved["doctor_checks"], scanned["doctor_checks"]);
}

TEST_F(DoctorEndpoints, ScanTriesTheGatewayPortWhenTheGatewayNeverStarted) {
  test::FakeHttpServer listener([](const std::string&) { return test::FakeHttpServer::reply("200 OK"); });
  // SetUp recorded the gateway as NotListening; "ok" shows that the endpoint tries the port anew,
  // and the second port shows that it does so on each scan.
  s.state.gateway_port->set(listener.port());
  EXPECT_EQ(row(post("/api/doctor/scan"), "local-gateway")["status"], "ok");
  s.state.gateway_port->set(stopped);
  EXPECT_EQ(row(post("/api/doctor/scan"), "local-gateway")["status"], "warn");
}

}  // namespace
}  // namespace tv4::server
