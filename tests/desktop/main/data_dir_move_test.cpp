#include "main/data_dir_move.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blueprint/snapshot.hpp"
#include "desktop/state/sample_state.hpp"
#include "main/instance_lock.hpp"
#include "main/launcher.hpp"
#include "platform/locations.hpp"
#include "relay_doctor/startup_state.hpp"
#include "snapshot_store/store.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_keyring.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace tv4::main {
namespace {

namespace fs = std::filesystem;
using test::FakeHttpServer;
using test::FakeKeyring;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using testing::HasSubstr;

// A home whose data folder is where earlier builds kept it: a saved state
// (its relay key in the keyring), a secret that only vault.json can hold,
// and restore points of a file in the home and of one inside the folder.
class OldDataFolder : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(legacy, platform::legacy_data_dir());
    state::DesktopState s = test::full_sample_state();
    s.full_api_key = "sk-relay-1234";
    ASSERT_TRUE(state::save_desktop_state(s, legacy / "config" / "desktop_state.json"));
    state_bytes = read_file(legacy / "config" / "desktop_state.json");
    ASSERT_TRUE(keyring.item(vault::keychain_account(legacy, "paid_api_key")));
    ASSERT_TRUE(vault::store_secret(legacy, "byok_api_key", "sk-byok\nsecond line"));
    ASSERT_TRUE(fs::exists(legacy / "vault.json"));

    write_file(home_file, "{\"home\": \"before\"}\n");
    write_file(legacy / inner, std::string("inner\0bytes", 11));
    ASSERT_TRUE(snapshot_store::open(legacy / "state" / "snapshots.db"));
    auto id =
        blueprint::create_snapshot(legacy / "state" / "snapshots.db", "zed", {home_file, legacy / inner});
    ASSERT_TRUE(id);
    snapshot_id = *id;
    write_file(home_file, "changed");
    write_file(legacy / inner, "changed");
  }

  TempDir root;
  ScopedEnv home_env{"HOME", (root / "home").string()};
  ScopedEnv file_only{"TV4_VAULT_FILE_ONLY", std::nullopt};
  FakeKeyring keyring;
  const fs::path legacy = root / "home/Library/Application Support/TV4";
  const fs::path target = root / "home/.local/share/tolvane";
  const fs::path home_file = root / "home/.claude/settings.json";
  const fs::path inner = "sandbox/home/.config/zed/settings.json";
  std::string state_bytes;
  std::string snapshot_id;
};

TEST_F(OldDataFolder, MovesWithStateVaultKeyringAndRestorePointsByRenameOrCopy) {
  for (bool rename : {true, false}) {
    SCOPED_TRACE(rename ? "rename" : "copy");
    if (!rename) {
      // Back where it was, with the keyring item under the old account again.
      fs::rename(target, legacy);
      keyring.set_item(vault::keychain_account(legacy, "paid_api_key"), "sk-relay-1234");
    }
    const DataDirChoice choice = settle_data_dir(target, legacy, {.try_rename = rename});
    EXPECT_EQ(choice.dir, target);
    ASSERT_EQ(choice.notes.size(), 1u) << testing::PrintToString(choice.notes);
    EXPECT_THAT(choice.notes[0], HasSubstr(rename ? "moved the data folder" : "and removed the old one"));
    EXPECT_FALSE(fs::exists(root / "home/Library")) << "the empty folders above it go too";

    EXPECT_EQ(read_file(target / "config" / "desktop_state.json"), state_bytes);
    EXPECT_EQ(keyring.item(vault::keychain_account(legacy, "paid_api_key")), std::nullopt);
    EXPECT_EQ(keyring.item(vault::keychain_account(target, "paid_api_key")), "sk-relay-1234");
    const state::LoadedState loaded =
        relay_doctor::load_desktop_state(target / "config" / "desktop_state.json");
    EXPECT_TRUE(loaded.existed);
    EXPECT_EQ(loaded.state.full_api_key, "sk-relay-1234");
    EXPECT_EQ(loaded.state.account_name, test::full_sample_state().account_name);
    EXPECT_EQ(vault::load_secret(target, "byok_api_key"), "sk-byok\nsecond line");

    auto report = snapshot_store::restore_snapshot(target / "state" / "snapshots.db", snapshot_id);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(read_file(home_file), "{\"home\": \"before\"}\n");
    EXPECT_EQ(read_file(target / inner), std::string("inner\0bytes", 11));
    EXPECT_FALSE(fs::exists(legacy)) << "a rollback must not bring the old folder back";

    // Set up for the next round.
    write_file(home_file, "changed");
    write_file(target / inner, "changed");
    fs::create_directories(root / "home/Library/Application Support");
    auto again = snapshot_store::open_connection(target / "state" / "snapshots.db");
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->exec("UPDATE snapshots SET rolled_back = 0"));
  }
}

TEST_F(OldDataFolder, WithBothFoldersTheNewOneIsUsedAndTheOldOneLeftAsItIs) {
  write_file(target / "config" / "desktop_state.json", "{}");
  const DataDirChoice choice = settle_data_dir(target, legacy);
  EXPECT_EQ(choice.dir, target);
  ASSERT_EQ(choice.notes.size(), 1u);
  EXPECT_THAT(choice.notes[0], HasSubstr("was left as it is"));
  EXPECT_EQ(read_file(legacy / "config" / "desktop_state.json"), state_bytes);
  EXPECT_TRUE(keyring.item(vault::keychain_account(legacy, "paid_api_key")));
  EXPECT_EQ(read_file(target / "config" / "desktop_state.json"), "{}");
}

TEST_F(OldDataFolder, AnEmptyNewFolderIsNotAFolderInUse) {
  fs::create_directories(target);
  EXPECT_EQ(settle_data_dir(target, legacy).dir, target);
  EXPECT_EQ(read_file(target / "config" / "desktop_state.json"), state_bytes);
  EXPECT_FALSE(fs::exists(legacy));
}

TEST_F(OldDataFolder, AServerStillRunningThereKeepsItAndTheLauncherHandsOffToIt) {
  LockResult running = acquire_instance_lock(legacy / "tolvane.lock");
  ASSERT_TRUE(running.file);
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("204 No Content");
  });
  write_file(legacy / "ui.port", std::to_string(server.port()));

  const DataDirChoice choice = settle_data_dir(target, legacy);
  EXPECT_EQ(choice.dir, legacy);
  ASSERT_EQ(choice.notes.size(), 1u);
  EXPECT_THAT(choice.notes[0], HasSubstr("still running"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(keyring.item(vault::keychain_account(legacy, "paid_api_key")));

  std::vector<std::string> opened;
  StartOptions options;
  options.ui_port = 1;  // not the server's: only ui.port can lead there
  run_launcher(options, choice.dir, {800, 600}, std::nullopt,
               {.open = [&](const std::string& url, int, int) { opened.push_back(url); }, .activate = {}});
  EXPECT_THAT(server.request_lines(), testing::Contains(HasSubstr("GET /api/window/wake")));
  EXPECT_TRUE(opened.empty());
}

TEST_F(OldDataFolder, AKeyringItemThatDoesNotReadBackStaysUnderTheOldAccount) {
  keyring.break_stores();
  const DataDirChoice choice = settle_data_dir(target, legacy);
  EXPECT_EQ(choice.dir, target);
  EXPECT_THAT(testing::PrintToString(choice.notes),
              HasSubstr("paid_api_key: the new item did not read back"));
  EXPECT_EQ(keyring.item(vault::keychain_account(legacy, "paid_api_key")), "sk-relay-1234");
}

TEST_F(OldDataFolder, AMoveThatCannotHappenLeavesEverythingWhereItWas) {
  write_file(root / "home/.local/share", "a file where the data base should be");
  for (bool rename : {true, false}) {
    const DataDirChoice choice = settle_data_dir(target, legacy, {.try_rename = rename});
    EXPECT_EQ(choice.dir, legacy);
    ASSERT_EQ(choice.notes.size(), 1u);
    EXPECT_THAT(choice.notes[0], HasSubstr("this run uses it where it is"));
    EXPECT_EQ(read_file(legacy / "config" / "desktop_state.json"), state_bytes);
    EXPECT_TRUE(keyring.item(vault::keychain_account(legacy, "paid_api_key")));
  }
}

TEST(DataDirMove, NothingToMoveWithoutAnOldFolder) {
  TempDir root;
  const DataDirChoice choice = settle_data_dir(root / "new", root / "old");
  EXPECT_EQ(choice.dir, root / "new");
  EXPECT_TRUE(choice.notes.empty());
  EXPECT_FALSE(fs::exists(root / "new"));
}

}  // namespace
}  // namespace tv4::main
