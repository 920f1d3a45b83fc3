#include "main/start_state.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/confirm/decisions.hpp"
#include "agent/tools/undo_journal.hpp"
#include "digest/digest.hpp"
#include "relay_doctor/probe.hpp"
#include "server/auth.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/handle.hpp"

namespace tv4::main {
namespace {

bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

app_state::AppState build(const test::TempDir& dir) {
  AppStateInputs in;
  in.data_dir = dir.path();
  in.ui_port = 15791;
  in.gateway_port = 15790;
  in.local_gateway_token = "tv4_loc_00112233445566778899aabbccddeeff";
  in.cloud =
      cloud_client::CloudClient::create(dir.path(), "https://cloud.example", cloud_client::SecretLoader{})
          .value();
  in.desktop_state.telemetry_enabled = true;
  return make_app_state(std::move(in));
}

TEST(AppState, StartsWithTheDocumentedValues) {
  test::TempDir dir;
  auto s = build(dir);
  EXPECT_EQ(s.state_path, dir.path() / "config" / "desktop_state.json");
  EXPECT_EQ(s.data_dir, dir.path());
  ASSERT_EQ(s.session_token.size(), 39u);
  EXPECT_TRUE(s.session_token.starts_with("tv4_ui_"));
  EXPECT_TRUE(is_lower_hex(s.session_token.substr(7)));
  EXPECT_NE(s.session_token, build(dir).session_token);
  EXPECT_EQ(s.byok_probe_limit, std::chrono::seconds(10));
  EXPECT_EQ(s.ui_port, 15791);
  EXPECT_EQ(s.gateway_port->get(), 15790);
  EXPECT_EQ(s.gateway_state->get(), nullptr);
  EXPECT_EQ(s.byok_key->get(), std::nullopt);
  EXPECT_TRUE(s.login_required);
  EXPECT_TRUE(s.changes_allowed_default);
  EXPECT_FALSE(s.shutdown->is_set());
  EXPECT_EQ(s.ui_streams->load(), 0u);
  EXPECT_EQ(s.app_window_streams->load(), 0u);
  EXPECT_EQ(s.last_needs_launch_ms->load(), *s.started_at_ms);
  EXPECT_GT(*s.started_at_ms, 1'600'000'000'000u);
  EXPECT_EQ(s.relay_probe->limit, std::chrono::seconds(8));
  EXPECT_TRUE(s.optimizer_busy->get().empty());
  EXPECT_NE(s.undo_journal, nullptr);
  EXPECT_EQ(s.ui_events->receiver_count(), 0u);
  EXPECT_TRUE(s.telemetry->enabled->load());

  auto core = s.core->get();
  EXPECT_EQ(core.data_dir, dir.path());
  EXPECT_EQ(core.sandbox_dir, dir.path() / "sandbox");
  EXPECT_EQ(core.local_gateway_token, "tv4_loc_00112233445566778899aabbccddeeff");
  EXPECT_EQ(core.known_router_ports, (std::vector<std::uint16_t>{15721, 3425}));
  EXPECT_EQ(core.gateway_port, 15790);
  EXPECT_TRUE(core.scan_real_home);
  EXPECT_FALSE(core.snapshot_store);
}

TEST(AppState, CopiesShareHandlesButNotPlainValues) {
  test::TempDir dir;
  auto a = build(dir);
  auto b = a;
  b.ui_port = 40000;
  b.gateway_port->set(40001);
  b.byok_key->set("sk-x");
  b.shutdown->set();
  b.core->with([](app_state::CoreContext& c) { c.gateway_port = 40001; });
  EXPECT_EQ(a.ui_port, 15791);
  EXPECT_EQ(a.gateway_port->get(), 40001);
  EXPECT_EQ(a.byok_key->get(), "sk-x");
  EXPECT_TRUE(a.shutdown->is_set());
  EXPECT_EQ(a.core->get().gateway_port, 40001);
  // A copy of the engine context still shares its caches.
  auto core_copy = a.core->get();
  EXPECT_EQ(core_copy.endpoint_scan, a.core->get().endpoint_scan);
}

TEST(DeviceSeed, IsReadTrimmedOrMadeAndWritten) {
  struct Case {
    std::optional<std::string> file;
    bool kept;
  };
  const std::string seed(64, 'a');
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},         {" \n\t", false},
      {seed, true},          {seed + "\n", true}, {"  " + seed + "\r\n", true},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.path() / "config" / "device_seed";
    if (c.file) {
      std::filesystem::create_directories(path.parent_path());
      test::write_file(path, *c.file);
    }
    auto client =
        cloud_client::CloudClient::create(dir.path(), "https://cloud.example", cloud_client::SecretLoader{})
            .value();
    if (c.kept) {
      EXPECT_EQ(client.device_id_hash, digest::sha256_hex(seed));
      EXPECT_EQ(test::read_file(path), *c.file);  // a readable seed is left as it is
    } else {
      auto written = test::read_file(path);
      EXPECT_EQ(written.size(), 64u);  // no line end
      EXPECT_TRUE(is_lower_hex(written));
      EXPECT_EQ(client.device_id_hash, digest::sha256_hex(written));
    }
    EXPECT_EQ(client.account_id, "acct_" + client.device_id_hash.substr(0, 24));
    EXPECT_EQ(client.device_id_hash.size(), 64u);
  }
  // Removing the file gives a new identity.
  test::TempDir dir;
  auto first =
      cloud_client::CloudClient::create(dir.path(), "", cloud_client::SecretLoader{}).value().device_id_hash;
  EXPECT_EQ(
      cloud_client::CloudClient::create(dir.path(), "", cloud_client::SecretLoader{}).value().device_id_hash,
      first);
  std::filesystem::remove(dir.path() / "config" / "device_seed");
  EXPECT_NE(
      cloud_client::CloudClient::create(dir.path(), "", cloud_client::SecretLoader{}).value().device_id_hash,
      first);
}

TEST(CloudClient, TakesTheSessionTokenFromTheVaultUnlessBlank) {
  test::TempDir dir;
  for (auto [stored, kept] : std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {" tok \n", " tok \n"}, {"   ", std::nullopt}, {std::nullopt, std::nullopt}}) {
    auto client =
        cloud_client::CloudClient::create(dir.path(), "https://cloud.example",
                                          [stored](std::string_view slot) {
                                            return slot == "desktop_session_token" ? stored : std::nullopt;
                                          })
            .value();
    EXPECT_EQ(client.desktop_session_token->get(), kept);
  }
  auto c =
      cloud_client::CloudClient::create(dir.path(), "https://cloud.example", cloud_client::SecretLoader{})
          .value();
  EXPECT_EQ(c.stream_time_limit, std::chrono::seconds(60));
  EXPECT_EQ(c.clock_offset->load(), 0);
  EXPECT_FALSE(c.verifying_key_override || c.seal_key_override || c.seal_key_id_override);
}

TEST(CloudClient, LoopbackBasesBypassEveryProxy) {
  struct Case {
    const char* base;
    http_client::ProxyMode mode;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000/", http_client::ProxyMode::None},
      {"  http://localhost:9000//  ", http_client::ProxyMode::None},
      {"http://[::1]:9000", http_client::ProxyMode::None},
      {"https://api.example.com", http_client::ProxyMode::Environment},
      {"", http_client::ProxyMode::Environment},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud_client::short_client_options(c.base).proxy, c.mode) << c.base;
    EXPECT_EQ(cloud_client::long_client_options(c.base).proxy, c.mode) << c.base;
  }
  auto s = cloud_client::short_client_options("https://api.example.com");
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(s.total_timeout, std::chrono::seconds(25));
  EXPECT_EQ(s.idle_timeout, std::chrono::seconds(90));
  EXPECT_FALSE(s.follow_redirects);
  auto l = cloud_client::long_client_options("https://api.example.com");
  EXPECT_EQ(l.connect_timeout, std::chrono::seconds(6));
  EXPECT_EQ(l.total_timeout, std::nullopt);
  EXPECT_EQ(l.idle_timeout, std::chrono::seconds(20));

  // Built clients keep the rule: a loopback base never reaches a proxy.
  http_client::ProxyEnv env;
  env.http = "127.0.0.1:3128";
  auto opts = cloud_client::short_client_options("http://127.0.0.1:9000/");
  opts.proxy_env = env;
  auto client = http_client::Client::build(opts).value();
  EXPECT_EQ(client.proxy_for_url("http://127.0.0.1:9000/v1/x"), std::nullopt);
}

TEST(Telemetry, IdentityIsDerivedFromTheDeviceAndSessionIsNew) {
  EXPECT_EQ(digest::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = telemetry::TelemetryHandle::create("abc", false);
  auto b = telemetry::TelemetryHandle::create("abc", true);
  EXPECT_EQ(a.anon_device_id, digest::sha256_hex("tolvane-telemetry-v1:abc"));
  EXPECT_EQ(a.anon_device_id, b.anon_device_id);
  ASSERT_EQ(a.session_id.size(), 27u);
  EXPECT_TRUE(a.session_id.starts_with("ds_"));
  EXPECT_TRUE(is_lower_hex(a.session_id.substr(3)));
  EXPECT_NE(a.session_id, b.session_id);
  EXPECT_FALSE(a.enabled->load());
  EXPECT_FALSE(a.has_queued());
}

}  // namespace
}  // namespace tv4::main

namespace tv4::main {
namespace {

http::Task<void> touch_core(std::shared_ptr<app::Locked<app_state::CoreContext>> core,
                            std::shared_ptr<std::promise<void>> done) {
  co_await app_state::with_core(core, [](app_state::CoreContext& c) { c.gateway_port = 1; });
  done->set_value();
}

http::Task<void> tick(std::shared_ptr<std::promise<void>> done) {
  co_await http::sleep_for(std::chrono::milliseconds(10));
  done->set_value();
}

TEST(AppState, ALongHeldCoreLockIsWaitedForOffTheIoThread) {
  http::Runtime rt({1, 2});
  auto core = std::make_shared<app::Locked<app_state::CoreContext>>();
  std::promise<void> holding;
  std::promise<void> release;
  std::thread holder([&] {
    core->with([&](app_state::CoreContext&) {
      holding.set_value();
      release.get_future().wait();
    });
  });
  holding.get_future().wait();
  auto touched = std::make_shared<std::promise<void>>();
  auto ticked = std::make_shared<std::promise<void>>();
  auto touched_f = touched->get_future();
  auto ticked_f = ticked->get_future();
  rt.spawn(touch_core(core, touched));
  rt.spawn(tick(ticked));
  // The single I/O thread stays free while the core lock is held elsewhere.
  EXPECT_EQ(ticked_f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(touched_f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(touched_f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(core->get().gateway_port, 1);
  holder.join();
}

}  // namespace
}  // namespace tv4::main
