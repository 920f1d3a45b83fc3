// The built program started on a home that still has the data folder of
// earlier builds: it moves the folder and finds everything in it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blueprint/snapshot.hpp"
#include "desktop/state/sample_state.hpp"
#include "program_fixture.hpp"
#include "relay_doctor/startup_state.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "vault/vault.hpp"

namespace {

using namespace tv4;
using namespace tv4::test::program;

TEST_F(ProgramTest, StartingOnAnOldDataFolderMovesItAndKeepsStateVaultAndRestorePoints) {
  const fs::path home = t / "home";
  const fs::path legacy = home / "Library/Application Support/TV4";
  const fs::path moved = home / ".local/share/tolvane";
  set_env("TV4_VAULT_FILE_ONLY", "1");
  test::ScopedEnv file_only("TV4_VAULT_FILE_ONLY", "1");

  state::DesktopState s = test::full_sample_state();
  s.full_api_key = "sk-relay-5678";
  ASSERT_TRUE(state::save_desktop_state(s, legacy / "config/desktop_state.json"));
  ASSERT_TRUE(vault::store_secret(legacy, "byok_api_key", "sk-byok-5678"));
  const fs::path tool_file = home / ".codex/config.toml";
  write_file(tool_file, "model = \"before\"\n");
  ASSERT_TRUE(snapshot_store::open(legacy / "state/snapshots.db"));
  auto id = blueprint::create_snapshot(legacy / "state/snapshots.db", "codex-cli", {tool_file});
  ASSERT_TRUE(id);
  write_file(tool_file, "model = \"after\"\n");

  const pid_t pid = start({"--daemon", "--port=" + std::to_string(port)});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(eventually([&] { return instance::probe_healthz(port); })) << stderr_text();
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(moved / "ui.port"));
  EXPECT_THAT(stderr_text(), testing::HasSubstr("moved the data folder"));
  ::kill(pid, SIGTERM);
  ASSERT_EQ(wait_exit(pid), 0);

  const state::LoadedState loaded = relay_doctor::load_desktop_state(moved / "config/desktop_state.json");
  EXPECT_EQ(loaded.state.full_api_key, "sk-relay-5678");
  EXPECT_EQ(loaded.state.account_email, s.account_email);
  EXPECT_EQ(loaded.state.enabled_presets, s.enabled_presets);
  EXPECT_EQ(vault::load_secret(moved, "byok_api_key"), "sk-byok-5678");
  auto restored = snapshot_store::restore_snapshot(moved / "state/snapshots.db", *id);
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(read_file(tool_file), "model = \"before\"\n");
}

}  // namespace
