#include "snapshot_store/store.hpp"
#include "digest/digest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "blueprint/snapshot.hpp"
#include "support/full_disk_vfs.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4;
using tv4::test::file_mode;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

struct Fixture {
  TempDir dir;
  fs::path db = dir / "state" / "snapshots.db";
  Fixture() {
    auto s = snapshot_store::open(db);
    if (!s) ADD_FAILURE() << s.error();
  }
  sqlite::Connection conn() const { return std::move(*snapshot_store::open_connection(db)); }
  std::int64_t count(const char* sql) const {
    auto c = conn();
    auto st = c.prepare(sql);
    EXPECT_TRUE(st);
    EXPECT_TRUE(*st->step());
    return st->column_int64(0);
  }
};

TEST(SnapshotStore, CreatesRowsForExistingAndMissingPathsInOrder) {
  Fixture f;
  const fs::path present = f.dir / "settings.json";
  const fs::path missing = f.dir / "absent" / "config.toml";
  const std::string bytes("{\"k\":\"v\"}\n\0tail", 15);
  write_file(present, bytes);

  auto id = blueprint::create_snapshot(f.db, "claude-code", {present, missing});
  ASSERT_TRUE(id) << id.error();

  auto c = f.conn();
  auto st = *c.prepare(
      "SELECT original_path, existed, sha256_hex, content FROM snapshot_files WHERE snapshot_id = ?1 ORDER "
      "BY id");
  ASSERT_TRUE(st.bind_text(1, *id));
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), present.string());
  EXPECT_EQ(st.column_int64(1), 1);
  EXPECT_EQ(st.column_text(2), tv4::digest::sha256_hex(bytes));
  EXPECT_EQ(st.column_blob(3), bytes);
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.column_text(0), missing.string());
  EXPECT_EQ(st.column_int64(1), 0);
  EXPECT_TRUE(st.column_is_null(2));
  EXPECT_TRUE(st.column_is_null(3));
  EXPECT_FALSE(*st.step());

  auto loaded = snapshot_store::load_snapshot(f.db, *id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->app_id, "claude-code");
  EXPECT_FALSE(loaded->rolled_back);
  EXPECT_NEAR(static_cast<double>(loaded->created_at), static_cast<double>(::time(nullptr)), 120);
  EXPECT_THAT(loaded->files, testing::ElementsAre(
                                 snapshot_store::SnapshotFileEntry{
                                     present.string(), true, tv4::digest::sha256_hex(bytes), {}},
                                 snapshot_store::SnapshotFileEntry{missing.string(), false, {}, {}}));
}

TEST(SnapshotStore, EmptyFileIsStoredAsEmptyBlobNotNull) {
  Fixture f;
  const fs::path empty = f.dir / "empty.txt";
  write_file(empty, "");
  auto id = blueprint::create_snapshot(f.db, "app", {empty});
  ASSERT_TRUE(id);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshot_files WHERE content IS NOT NULL AND length(content) = 0"),
            1);
  fs::remove(empty);
  ASSERT_TRUE(snapshot_store::restore_snapshot(f.db, *id));
  EXPECT_EQ(read_file(empty), "");
}

TEST(SnapshotStore, DirectoryPathFailsAndLeavesNoRows) {
  Fixture f;
  const fs::path file = f.dir / "a.json";
  write_file(file, "{}");
  auto id = blueprint::create_snapshot(f.db, "app", {file, f.dir.path()});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind(), config_editor::ConfigEditorError::Kind::Io);
  EXPECT_THAT(id.error().message(), testing::StartsWith("io error: "));
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshots"), 0);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshot_files"), 0);
}

TEST(SnapshotStore, AFullDiskIsNamedAndTheEarlierRestorePointStaysWhole) {
  using Answer = tv4::test::FullDiskVfs::Answer;
  for (const Answer answer : {Answer::Full, Answer::IndexNoSpace}) {
    SCOPED_TRACE(answer == Answer::Full ? "SQLITE_FULL" : "I/O error with ENOSPC");
    Fixture f;
    const fs::path file = f.dir / "settings.json";
    write_file(file, "{\"theme\":\"light\"}\n");
    auto first = blueprint::create_snapshot(f.db, "claude-code", {file});
    ASSERT_TRUE(first) << first.error();
    write_file(file, "{\"theme\":\"dark\"}\n");

    std::expected<std::string, config_editor::ConfigEditorError> second = std::string();
    {
      tv4::test::FullDiskVfs disk;
      disk.arm(answer);
      second = blueprint::create_snapshot(f.db, "claude-code", {file});
      disk.disarm();
      EXPECT_GT(disk.refused(), 0);
    }
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "sqlite error: the disk is full (no space left on the device)");
    EXPECT_EQ(read_file(file), "{\"theme\":\"dark\"}\n");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshots"), 1);
    ASSERT_TRUE(snapshot_store::restore_snapshot(f.db, *first));
    EXPECT_EQ(read_file(file), "{\"theme\":\"light\"}\n");
  }
}

TEST(SnapshotStore, IdIsSnapPrefixAndVersionFourUuidHex) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = blueprint::new_snapshot_id();
    ASSERT_EQ(id.size(), 37u) << id;
    ASSERT_EQ(id.substr(0, 5), "snap_");
    const std::string hex = id.substr(5);
    ASSERT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ASSERT_EQ(hex[12], '4') << id;
    ASSERT_NE(std::string("89ab").find(hex[16]), std::string::npos) << id;
  }
}

TEST(SnapshotStore, RestoreRecreatesDeletedFileAndRemovesNewOneTwice) {
  Fixture f;
  const fs::path kept = f.dir / "cfg" / "settings.json";
  const fs::path added = f.dir / "cfg" / "new.toml";
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  write_file(kept, bytes);

  auto id = blueprint::create_snapshot(f.db, "codex", {kept, added});
  ASSERT_TRUE(id);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(f.dir / "cfg");
    fs::create_directories(f.dir / "cfg");
    write_file(added, "model = \"x\"\n");

    auto report = snapshot_store::restore_snapshot(f.db, *id);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->snapshot_id, *id);
    EXPECT_THAT(report->restored, testing::ElementsAre(kept.string()));
    EXPECT_THAT(report->removed, testing::ElementsAre(added.string()));
    EXPECT_EQ(read_file(kept), bytes);
    EXPECT_FALSE(fs::exists(added));
    EXPECT_TRUE(snapshot_store::load_snapshot(f.db, *id)->rolled_back);
  }

  // Nothing to remove when the file is still absent.
  auto again = snapshot_store::restore_snapshot(f.db, *id);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->removed.empty());

  // A link whose target is gone counts as absent, as it did at creation:
  // the restore leaves the user's link alone.
  fs::create_symlink(f.dir / "unmounted" / "new.toml", added);
  auto dangling = snapshot_store::restore_snapshot(f.db, *id);
  ASSERT_TRUE(dangling) << dangling.error();
  EXPECT_TRUE(dangling->removed.empty());
  EXPECT_TRUE(fs::is_symlink(added));
}

TEST(SnapshotStore, UnknownIdIsNotFoundAndTouchesNothing) {
  Fixture f;
  const fs::path file = f.dir / "a.json";
  write_file(file, "before");
  auto id = blueprint::create_snapshot(f.db, "app", {file});
  ASSERT_TRUE(id);
  write_file(file, "after");

  // A quote in the id must reach SQL as a value, never as syntax.
  for (std::string bad :
       {std::string("snap_00000000000000000000000000000000"), std::string("x' OR '1'='1")}) {
    auto r = snapshot_store::restore_snapshot(f.db, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "snapshot not found: " + bad);
    auto l = snapshot_store::load_snapshot(f.db, bad);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), "snapshot not found: " + bad);
  }
  EXPECT_EQ(read_file(file), "after");
  EXPECT_FALSE(snapshot_store::load_snapshot(f.db, *id)->rolled_back);
}

TEST(SnapshotStore, TamperedContentFailsVerificationNamingPathAndDigests) {
  Fixture f;
  const fs::path first = f.dir / "first.json";
  const fs::path second = f.dir / "second.json";
  write_file(first, "one");
  write_file(second, "two");
  auto id = blueprint::create_snapshot(f.db, "app", {first, second});
  ASSERT_TRUE(id);
  {
    auto c = f.conn();
    auto st = *c.prepare("UPDATE snapshot_files SET content = ?1 WHERE original_path = ?2");
    ASSERT_TRUE(st.bind_blob(1, "evil"));
    ASSERT_TRUE(st.bind_text(2, second.string()));
    ASSERT_TRUE(st.run());
  }
  write_file(first, "changed");
  write_file(second, "changed");

  auto r = snapshot_store::restore_snapshot(f.db, *id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rollback sha256 verification failed for '" + second.string() +
                                     "': expected " + tv4::digest::sha256_hex("two") + ", got " +
                                     tv4::digest::sha256_hex("evil"));
  EXPECT_EQ(read_file(first), "one");    // handled before the failure: stays restored
  EXPECT_EQ(read_file(second), "evil");  // keeps what was written
  EXPECT_FALSE(snapshot_store::load_snapshot(f.db, *id)->rolled_back);
}

TEST(SnapshotStore, OldSchemaGainsThePostHashColumnOnce) {
  TempDir dir;
  const fs::path db = dir / "snapshots.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TABLE snapshots (snapshot_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, "
                     "created_at INTEGER NOT NULL, rolled_back INTEGER NOT NULL DEFAULT 0);"
                     "CREATE TABLE snapshot_files (id INTEGER PRIMARY KEY AUTOINCREMENT, snapshot_id TEXT "
                     "NOT NULL, original_path TEXT NOT NULL, existed INTEGER NOT NULL, sha256_hex TEXT, "
                     "content BLOB);"
                     "INSERT INTO snapshots VALUES ('snap_old', 'app', 1, 0);"
                     "INSERT INTO snapshot_files (snapshot_id, original_path, existed) "
                     "VALUES ('snap_old', '/nowhere', 0);",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close_v2(raw);
  }
  using Columns = std::pair<std::int64_t, bool>;  // column count, has the post hash
  auto columns = [&] {
    auto c = std::move(*snapshot_store::open_connection(db));
    auto st = *c.prepare("SELECT COUNT(*) FROM pragma_table_info('snapshot_files')");
    EXPECT_TRUE(*st.step());
    auto has = snapshot_store::has_post_hash_column(c);
    EXPECT_TRUE(has);
    return std::pair(st.column_int64(0), *has);
  };
  EXPECT_EQ(columns(), Columns(6, false));
  ASSERT_TRUE(snapshot_store::open(db));
  EXPECT_EQ(columns(), Columns(7, true));
  ASSERT_TRUE(snapshot_store::open(db));
  EXPECT_EQ(columns(), Columns(7, true));

  auto old = snapshot_store::load_snapshot(db, "snap_old");
  ASSERT_TRUE(old) << old.error();
  ASSERT_EQ(old->files.size(), 1u);
  EXPECT_FALSE(old->files[0].post_sha256_hex);
}

TEST(SnapshotStore, ConnectionSettingsAndPrivateModes) {
  TempDir dir;
  ::umask(022);
  const fs::path db = dir / "data" / "state" / "snapshots.db";
  ASSERT_TRUE(snapshot_store::open(db));
  EXPECT_EQ(file_mode(db.parent_path()), 0700u);
  EXPECT_EQ(file_mode(db), 0600u);

  auto c = std::move(*snapshot_store::open_connection(db));
  for (auto [sql, want] : {std::pair{"PRAGMA journal_mode", "wal"}, std::pair{"PRAGMA foreign_keys", "1"}}) {
    auto st = *c.prepare(sql);
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.column_text(0), want) << sql;
  }
  // An existing, too open database is narrowed when opened again.
  ::chmod(db.c_str(), 0644);
  ASSERT_TRUE(snapshot_store::open_connection(db));
  EXPECT_EQ(file_mode(db), 0600u);
  ASSERT_TRUE(blueprint::create_snapshot(db, "app", {dir / "x"}));
  for (const char* companion : {"-wal", "-shm"}) {
    fs::path p = db;
    p += companion;
    if (fs::exists(p)) {
      EXPECT_EQ(file_mode(p) & 077, 0u) << p;
    }
  }
}

TEST(SnapshotStore, FallbackIsUsedOnlyWhenSafe) {
  TempDir dir;
  write_file(dir / "blocker", "a file where a directory should be");
  const fs::path primary = dir / "blocker" / "state" / "snapshots.db";

  const fs::path fallback = dir / "tmp" / "tv4-desktop-fallback-state" / "snapshots.db";
  auto s = snapshot_store::open_with_fallback(primary, fallback);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->db_path, fallback);
  EXPECT_EQ(file_mode(fallback.parent_path()), 0700u);

  // A planted link in place of the fallback directory is refused.
  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path linked = dir / "tmp2" / "tv4-desktop-fallback-state";
  fs::create_directories(linked.parent_path());
  fs::create_directory_symlink(elsewhere, linked);
  EXPECT_FALSE(snapshot_store::open_with_fallback(primary, linked / "snapshots.db"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // So is a directory that belongs to someone else.
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "tmp3" / "tv4-desktop-fallback-state";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(snapshot_store::open_with_fallback(primary, foreign / "snapshots.db"));
    EXPECT_TRUE(fs::is_empty(foreign));
  }

  // A working primary never touches the fallback.
  const fs::path good = dir / "d" / "state" / "snapshots.db";
  auto p = snapshot_store::open_with_fallback(good, dir / "unused" / "snapshots.db");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->db_path, good);
  EXPECT_FALSE(fs::exists(dir / "unused"));
}

TEST(SnapshotStore, ALinkAtTheDatabaseIsRefusedAndItsTargetLeftAlone) {
  TempDir dir;
  const fs::path outside = dir / "outside.db";
  write_file(outside, "not mine");
  ::chmod(outside.c_str(), 0644);
  const fs::path db = dir / "state" / "snapshots.db";
  fs::create_directories(db.parent_path());
  fs::create_symlink(outside, db);

  auto s = snapshot_store::open(db);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "io error: refusing to open " + db.string() +
                                     ": it is a symbolic link, not the restore-point store");
  EXPECT_FALSE(snapshot_store::open_connection(db));
  EXPECT_FALSE(blueprint::create_snapshot(db, "app", {outside}));
  EXPECT_EQ(read_file(outside), "not mine");
  EXPECT_EQ(file_mode(outside), 0644u);
  EXPECT_FALSE(fs::exists(dir / "outside.db-wal"));

  // Start-up then uses the fallback store.
  auto fb = snapshot_store::open_with_fallback(db, dir / "fallback" / "snapshots.db");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->db_path, dir / "fallback" / "snapshots.db");
  EXPECT_EQ(file_mode(outside), 0644u);
}

TEST(SnapshotStore, TwoThreadsCreateRestorePointsAtOnce) {
  Fixture f;
  const fs::path file = f.dir / "shared.json";
  write_file(file, std::string(64 * 1024, 'x'));
  constexpr int kPerThread = 25;
  std::vector<std::string> ids[2];
  std::vector<std::string> errors[2];
  auto work = [&](int t) {
    for (int i = 0; i < kPerThread; ++i) {
      auto id = blueprint::create_snapshot(f.db, "app" + std::to_string(t), {file, f.dir / "missing"});
      if (id) {
        ids[t].push_back(*id);
      } else {
        errors[t].push_back(id.error().message());
      }
    }
  };
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  EXPECT_THAT(errors[0], testing::IsEmpty());
  EXPECT_THAT(errors[1], testing::IsEmpty());
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshots"), 2 * kPerThread);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM snapshot_files"), 4 * kPerThread);
  for (const auto& id : ids[1]) {
    auto l = snapshot_store::load_snapshot(f.db, id);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->app_id, "app1");
    ASSERT_EQ(l->files.size(), 2u);
  }
}

}  // namespace
