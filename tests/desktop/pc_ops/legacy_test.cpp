#include "pc_ops/legacy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "relay_doctor/dead_proxy_probe.hpp"
#include "snapshot_store/store.hpp"
#include "sqlite/sqlite.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::pc_ops {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

constexpr std::uint16_t kMagpie = 3425;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

struct LegacyImport : ::testing::Test {
  test::TempDir root;
  fs::path data = root / "data";
  fs::path tmp = root / "tmp";
  // The private copies go below here, so a left-over copy shows.
  test::ScopedEnv tmpdir{"TMPDIR", (root / "tmp").string()};
  app_state::CoreContext core;

  void SetUp() override {
    fs::create_directories(tmp);
    fs::create_directories(data);
    auto store = snapshot_store::open(root / "snapshots.db");
    ASSERT_TRUE(store) << store.error();
    core = app_state::CoreContext::create(data, "tv4_loc_00112233445566778899aabbccddeeff", 15790, *store);
    core.scan_real_home = false;
    if (!relay_doctor::listening_loopback_ports(std::vector<std::uint16_t>{kMagpie}).empty())
      GTEST_SKIP() << "something listens on " << kMagpie;
  }

  // A WAL database whose provider rows sit only in the -wal file: the
  // writer stays open and never checkpoints after the rows went in.
  std::optional<sqlite::Connection> wal_database(const fs::path& db) {
    fs::create_directories(db.parent_path());
    auto conn = sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(
        conn->exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                   "CREATE TABLE providers (id INTEGER PRIMARY KEY, app_type TEXT, name TEXT,"
                   " settings_config TEXT); PRAGMA wal_checkpoint(TRUNCATE);"));
    EXPECT_TRUE(
        conn->exec("INSERT INTO providers VALUES (7, 'claude', 'Relay A', "
                   "'{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://relay-a.example/"
                   "api\",\"ANTHROPIC_AUTH_TOKEN\":\"sk-a-7f3\"}}');"
                   "INSERT INTO providers VALUES (8, 'codex', 'Old router', "
                   "'{\"env\":{\"OPENAI_BASE_URL\":\"http://localhost:15721/v1\"}}');"
                   "INSERT INTO providers VALUES (9, NULL, 'Raw', 'not json');"));
    if (!conn) return std::nullopt;
    return std::move(*conn);
  }
};

TEST_F(LegacyImport, ReadsWalRowsFromACopyHealsDeadPortsAndCanBeRolledBack) {
  const fs::path db = data / ".cc-switch/cc-switch.db";
  auto writer = wal_database(db);
  ASSERT_TRUE(fs::file_size(db.string() + "-wal") > 0);
  test::write_file(data / ".magpie/providers.json",
                   "\xEF\xBB\xBF{ // Magpie\n \"relay-b\": {\"baseUrl\": \"https://b.example/v1\", "
                   "\"apiKey\": \"sk-b-2\"},\n"
                   " \"local\": {\"baseUrl\": \"http://127.0.0.1:8080\"},\n \"note\": 5,\n}");

  const std::string settings =
      R"({"env":{"ANTHROPIC_BASE_URL":"http://localhost:3425/api/anthropic"},"other":"http://127.0.0.1:34250"})";
  const std::string toml = "model = \"x\"\nbase_url = \"https://127.0.0.1:3425/v1\"\n";
  const std::string left = R"({"u":"http://0.0.0.0:3425"})";
  test::write_file(data / ".claude/settings.json", settings);
  test::write_file(data / ".codex/config.toml", toml);
  test::write_file(data / ".claude.json", left);
  core.known_router_ports = {15721, kMagpie};

  std::map<std::string, std::string> before;
  for (const char* suffix : {"", "-wal", "-shm"}) before[suffix] = test::read_file(db.string() + suffix);

  const auto result = run_legacy_migration(core);
  ASSERT_TRUE(result) << result.error();

  ASSERT_EQ(result->imported.size(), 3u);
  EXPECT_EQ(result->imported[0].source, "cc-switch");
  EXPECT_EQ(result->imported[0].id, "7");
  EXPECT_EQ(result->imported[0].name, "Relay A");
  EXPECT_EQ(result->imported[0].base_url, "https://relay-a.example/api");
  EXPECT_EQ(result->imported[0].key, "sk-a-7f3");
  EXPECT_EQ(result->imported[1].id, "9");
  EXPECT_EQ(result->imported[1].app_type, "unknown");
  EXPECT_EQ(result->imported[1].settings, (nlohmann::json{{"raw", "not json"}}));
  EXPECT_EQ(result->imported[2].source, "magpie");
  EXPECT_EQ(result->imported[2].id, "relay-b");
  EXPECT_EQ(result->imported[2].app_type, "openai");

  for (const auto& [suffix, bytes] : before)
    EXPECT_EQ(test::read_file(db.string() + suffix), bytes) << suffix;
  EXPECT_THAT(names_in(tmp), ElementsAre());

  EXPECT_THAT(result->healed_files,
              ElementsAre((data / ".claude/settings.json").string(), (data / ".codex/config.toml").string()));
  EXPECT_THAT(result->left_files, ElementsAre((data / ".claude.json").string()));
  EXPECT_THAT(result->dead_ports, ElementsAre(kMagpie));
  EXPECT_THAT(result->left_ports, ElementsAre(kMagpie));
  EXPECT_EQ(
      test::read_file(data / ".claude/settings.json"),
      R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:15790/api/anthropic"},"other":"http://127.0.0.1:34250"})");
  EXPECT_EQ(test::read_file(data / ".codex/config.toml"),
            "model = \"x\"\nbase_url = \"http://127.0.0.1:15790/v1\"\n");
  EXPECT_EQ(test::read_file(data / ".claude.json"), left);
  EXPECT_EQ(result->summary,
            "Legacy scan & heal: 2 dead-proxy file(s) healed, 3 CC Switch / Magpie provider profile(s) found "
            "(ports "
            ":15721 / :3425); 1 file(s) still point at a stopped local proxy and were left unchanged: " +
                (data / ".claude.json").string());
  EXPECT_EQ(result->summary.find("sk-"), std::string::npos);

  const fs::path report = data / "sandbox/config/legacy_migration.json";
  const auto r = nlohmann::ordered_json::parse(test::read_file(report));
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("migrated", "snapshot_id", "imported_providers_count", "healed_files",
                                "left_files", "dead_ports_found", "replacement_base"));
  EXPECT_EQ(r["snapshot_id"], result->snapshot_id);
  EXPECT_EQ(r["imported_providers_count"], 3);
  EXPECT_EQ(r["dead_ports_found"], (nlohmann::json{kMagpie}));
  EXPECT_EQ(r["replacement_base"], "http://127.0.0.1:15790");
  EXPECT_EQ(test::read_file(report).find("sk-"), std::string::npos);

  state::DesktopState st;
  record_legacy_migration(st, result->snapshot_id, result->fingerprint, result->summary,
                          result->healed_files.size());
  EXPECT_TRUE(st.legacy_migrated);
  ASSERT_EQ(st.snapshots.size(), 1u);
  EXPECT_EQ(st.snapshots[0].target, "legacy-migration");
  EXPECT_EQ(st.snapshots[0].sha256, result->fingerprint);
  EXPECT_EQ(legacy_migration_title("ru", result), "CC Switch / Magpie: проверка завершена");

  auto restored = snapshot_store::restore_snapshot(core.snapshot_store->db_path, result->snapshot_id);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(test::read_file(data / ".claude/settings.json"), settings);
  EXPECT_EQ(test::read_file(data / ".codex/config.toml"), toml);
  EXPECT_FALSE(fs::exists(report));
}

TEST_F(LegacyImport, BrokenDatabasesAddNothingAndLeaveNoCopyBehind) {
  test::write_file(data / ".cc-switch/cc-switch.db", "this is not a database");
  // A companion that cannot be copied stops the copy half-way.
  auto writer = wal_database(data / "cc-switch/cc-switch.db");
  writer.reset();
  test::write_file(data / "cc-switch/cc-switch.db-wal", "");
  fs::remove(data / "cc-switch/cc-switch.db-wal");
  fs::create_directories(data / "cc-switch/cc-switch.db-wal");
  test::write_file(data / "magpie/providers.json",
                   "[{\"baseUrl\":\"https://m.example\",\"pad\":\"" + std::string(1 << 20, 'x') + "\"}]");

  const auto result = run_legacy_migration(core);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->imported.empty());
  EXPECT_THAT(names_in(tmp), ElementsAre());
  EXPECT_TRUE(result->healed_files.empty());
  EXPECT_EQ(result->summary,
            "Legacy scan & heal: 0 dead-proxy file(s) healed, 0 CC Switch / Magpie provider profile(s) found "
            "(ports "
            ":15721 / :3425)");
  auto loaded = snapshot_store::load_snapshot(core.snapshot_store->db_path, result->snapshot_id);
  ASSERT_TRUE(loaded) << loaded.error();

  state::DesktopState st;
  record_legacy_migration(st, result->snapshot_id, result->fingerprint, result->summary, 0);
  EXPECT_FALSE(st.legacy_migrated);
  EXPECT_EQ(st.snapshots.size(), 1u);
  EXPECT_EQ(legacy_migration_title("en", result), "CC Switch / Magpie Profiles Checked");
}

TEST_F(LegacyImport, ALiveRouterPortIsNeitherHealedNorLeft) {
  test::FakeHttpServer router([](const std::string&) { return test::FakeHttpServer::reply("200 OK"); });
  core.known_router_ports = {router.port()};
  const std::string text = R"({"u":"http://127.0.0.1:)" + std::to_string(router.port()) + R"("})";
  test::write_file(data / ".claude.json", text);
  const auto result = run_legacy_migration(core);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->healed_files.empty());
  EXPECT_TRUE(result->left_files.empty());
  EXPECT_EQ(test::read_file(data / ".claude.json"), text);
}

TEST_F(LegacyImport, WithoutAStoreNothingRuns) {
  core.snapshot_store.reset();
  test::write_file(data / ".claude.json", R"({"u":"http://127.0.0.1:3425"})");
  core.known_router_ports = {kMagpie};
  const auto result = run_legacy_migration(core);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "snapshot manager unavailable");
  EXPECT_EQ(test::read_file(data / ".claude.json"), R"({"u":"http://127.0.0.1:3425"})");
  EXPECT_EQ(legacy_migration_title("zh-TW", result), "CC Switch / Magpie 配置检查未完成");
}

TEST(LegacyMagpie, EntryIdsNamesAndKinds) {
  test::TempDir dir;
  test::write_file(dir / ".magpie/providers.json",
                   R"({"providers": [{"name": "N", "protocol": "anthropic", "url": "https://a.example"},
                                     {"id": "x", "type": "gemini", "endpoint": "https://g.example"},
                                     "skipped", {"base_url": "http://[::1]:9"}]})");
  test::write_file(dir / "magpie/providers.json",
                   R"([{"baseUrl": "https://c.example", "app_type": "chat"}])");
  const auto found = find_legacy_providers({dir.path()});
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "magpie-0");
  EXPECT_EQ(found[0].name, "N");
  EXPECT_EQ(found[0].app_type, "anthropic");
  EXPECT_EQ(found[1].id, "x");
  EXPECT_EQ(found[1].name, "x");
  EXPECT_EQ(found[1].app_type, "gemini");
  EXPECT_EQ(found[2].id, "magpie-0");
  EXPECT_EQ(found[2].app_type, "chat");
}

TEST(LegacyHeal, OnlyWholePortsAreReplaced) {
  const std::string gw = "http://127.0.0.1:15790";
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:3425", gw},
      {"http://127.0.0.1:34250/v1", "http://127.0.0.1:34250/v1"},
      {"https://localhost:3425/a http://[::1]:3425\"", gw + "/a " + gw + "\""},
      {"http://localhost:3425x", gw + "x"},
      {"http://0.0.0.0:3425 http://127.0.0.2:3425", "http://0.0.0.0:3425 http://127.0.0.2:3425"},
      {"http://127.0.0.1:34253425", "http://127.0.0.1:34253425"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(heal_dead_ports(in, {3425}, gw), out) << in;
}

}  // namespace
}  // namespace tv4::pc_ops
