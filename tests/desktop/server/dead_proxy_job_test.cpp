/*
 * Runs the scan job on two configuration files in a temporary directory, one naming a port with a
 * live server and one naming a port where nothing listens. The JSON the job returns is then passed
 * to the function that writes the doctor row. The job also leaves its findings and probe result in
 * the cache inside the scan inputs, which must agree with what it returned.
 */
#include "server/dead_proxy_job.hpp"

#include <gtest/gtest.h>

#include "server/doctor_scan.hpp"
#include "state/seed.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using tv4::test::FakeHttpServer;
using tv4::test::TempDir;
using tv4::test::write_file;

// Returns a copy of the first row with this id, or nothing, so callers assert before they read it.
std::optional<tv4::state::DoctorCheck> row(const tv4::state::DesktopState& s, const std::string& id) {
  for (const auto& r : s.doctor_checks)
    if (r.id == id) return r;
  return std::nullopt;
}

TEST(DeadProxyJob, ProbesTheFoundPortsAndTheDoctorRowNamesFilesWithStoppedOnes) {
  TempDir t;
  FakeHttpServer live([](const std::string&) { return std::string(); });
  const std::uint16_t stopped = tv4::test::free_loopback_port();
  tv4::importers::ScanInputs in;
  in.data_dir = t / "data";
  in.sandbox_dir = t / "data/sandbox";
  // Without this, files in the real home could add to the two findings expected below.
  in.scan_home = false;
  in.known_ports = {live.port(), stopped};
  write_file(in.data_dir / ".claude.json", "{\"url\":\"http://127.0.0.1:" + std::to_string(stopped) + "\"}");
  write_file(in.data_dir / ".claude/settings.json",
             "{\"u\":\"http://localhost:" + std::to_string(live.port()) + "\"}");

  const nlohmann::json result = tv4::server::dead_proxy_scan_job(in);
  ASSERT_EQ(result["findings"].size(), 2u);
  EXPECT_EQ(result["probed_ports"][std::to_string(live.port())], true);
  EXPECT_EQ(result["probed_ports"][std::to_string(stopped)], false);
  {
    // The cache is shared behind this mutex, and the block gives it up before the row is updated.
    std::lock_guard lock(in.dead_proxy->mutex);
    ASSERT_TRUE(in.dead_proxy->value.findings);
    EXPECT_EQ(in.dead_proxy->value.findings->size(), 2u);
    ASSERT_TRUE(in.dead_proxy->value.probe);
    EXPECT_EQ(in.dead_proxy->value.probe->result, result);
  }

  tv4::state::DesktopState s = tv4::state::seed_desktop_state();
  tv4::server::update_dead_proxy_check(s, result);
  ASSERT_TRUE(row(s, "dead-proxy"));
  // Both files are findings, but just one names the stopped port, hence the count of 1.
  EXPECT_EQ(row(s, "dead-proxy")->status, "warn");
  EXPECT_EQ(row(s, "dead-proxy")->detail_en,
            "1 configuration file(s) point at a local proxy that is not running");

  // Without the row yet, a clean scan puts it first.
  s.doctor_checks.clear();
  s.doctor_checks.push_back(tv4::state::DoctorCheck{"sandbox-env", "", "", "", "ok", "", "", ""});
  tv4::server::update_dead_proxy_check(s, nlohmann::json{{"findings", nlohmann::json::array()}});
  ASSERT_EQ(s.doctor_checks.size(), 2u);
  EXPECT_EQ(s.doctor_checks[0].id, "dead-proxy");
  EXPECT_EQ(s.doctor_checks[0].status, "ok");

  // No result: nothing changes.
  const auto before = s.doctor_checks;
  tv4::server::update_dead_proxy_check(s, std::nullopt);
  EXPECT_EQ(s.doctor_checks, before);
}

}  // namespace
