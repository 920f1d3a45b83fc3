#include "server/legacy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "relay_doctor/dead_proxy_probe.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "snapshot_store/store.hpp"

namespace tv4::server {
namespace {

struct LegacyEndpoint : ::testing::Test {
  test::DesktopServer s;
  std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";

  void SetUp() override {
    s.state.core->with([](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
    s.state.state->with([](state::DesktopState& st) {
      relay_doctor::run_doctor_scan(st, std::nullopt, 9, relay_doctor::GatewayStatus::NotListening,
                                    std::nullopt);
    });
  }
};

TEST_F(LegacyEndpoint, WithoutAStoreTheScanStops) {
  auto res = s.request("POST", "/api/legacy/migrate", token);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  EXPECT_EQ(res->body, "legacy scan stopped: snapshot manager unavailable");
  auto refused = s.request("POST", "/api/legacy/migrate");
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "unauthorized loopback request");
}

TEST_F(LegacyEndpoint, HealedFilesAreRecordedInTheState) {
  if (!relay_doctor::listening_loopback_ports(std::vector<std::uint16_t>{3425}).empty())
    GTEST_SKIP() << "3425 is in use";
  auto store = snapshot_store::open(s.dir / "snapshots.db");
  ASSERT_TRUE(store) << store.error();
  s.state.core->with([&](app_state::CoreContext& c) {
    c.snapshot_store = *store;
    c.known_router_ports = {3425};
  });
  test::write_file(s.dir / ".claude/settings.json",
                   R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:3425"}})");

  auto res = s.request("POST", "/api/legacy/migrate", token);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  const auto st = nlohmann::json::parse(res->body);
  EXPECT_EQ(st["legacy_migrated"], true);
  EXPECT_EQ(st["snapshots"][0]["target"], "legacy-migration");
  EXPECT_EQ(st["doctor_checks"][0]["id"], "dead-proxy");
  EXPECT_EQ(st["doctor_checks"][0]["status"], "ok");
  EXPECT_EQ(
      st["doctor_checks"][0]["detail_en"],
      "Saved a restore point, then pointed 1 tool config(s) that used a stopped local proxy at the local "
      "Tolvane gateway.");
  EXPECT_EQ(test::read_file(s.dir / ".claude/settings.json"),
            R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:15790"}})");
  EXPECT_EQ(nlohmann::json::parse(test::read_file(s.state.state_path))["legacy_migrated"], true);
}

}  // namespace
}  // namespace tv4::server
