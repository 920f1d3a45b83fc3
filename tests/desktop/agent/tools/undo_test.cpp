#include "agent/tools/undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "blueprint/snapshot.hpp"
#include "digest/digest.hpp"
#include "support/fake_git.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::agent::tools::undo {
namespace {

namespace fs = std::filesystem;
using state::SnapshotRecord;

SnapshotRecord record(const char* id, const char* target) { return {id, target, "", "", "", false}; }

TEST(MarkSnapshotRolledBack, MarksTheFirstMatchAndDisablesItsPresetOnly) {
  struct Case {
    const char* name;
    const char* id;
    std::vector<bool> restored;  // per record afterwards
    std::vector<std::string> presets_left;
  };
  const Case cases[] = {
      {"preset point", "s1", {true, false, false, false}, {"p2"}},
      {"only the first of two records with one id", "s2", {false, true, false, false}, {"p1"}},
      {"target that is no preset", "s3", {false, false, false, true}, {"p1", "p2"}},
      {"unknown id", "s9", {false, false, false, false}, {"p1", "p2"}},
      {"prefix of an id", "s", {false, false, false, false}, {"p1", "p2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::DesktopState s;
    s.snapshots = {record("s1", "p1"), record("s2", "p2"), record("s2", "p2"), record("s3", "claude-code")};
    s.enabled_presets = {{"p1", "s1"}, {"p2", "s2"}};
    s.installed_apps["claude-code"] = state::InstalledAppRecord{true, true, true, "tv4", "s3"};
    const auto apps = s.installed_apps;

    mark_snapshot_rolled_back(s, c.id);
    std::vector<bool> restored;
    for (const auto& r : s.snapshots) restored.push_back(r.restored);
    EXPECT_EQ(restored, c.restored);
    std::vector<std::string> left;
    for (const auto& [id, snap] : s.enabled_presets) left.push_back(id);
    EXPECT_EQ(left, c.presets_left);
    EXPECT_EQ(s.installed_apps, apps);
  }
}

// What a file holds: its bytes, or nothing.
using Bytes = std::optional<std::string>;

Bytes contents(const fs::path& p) { return fs::exists(p) ? Bytes(test::read_file(p)) : std::nullopt; }
void put(const fs::path& p, const Bytes& b) {
  std::error_code ec;
  if (b) {
    test::write_file(p, *b);
  } else {
    fs::remove(p, ec);
  }
}
std::string post_of(const Bytes& b) { return b ? digest::sha256_hex(*b) : std::string(kAbsent); }

// A restore-point store with agent changes made the way the change tools
// make them: a point of the files, then the new bytes and their post states.
struct Points : ::testing::Test {
  test::TempDir dir;
  fs::path db = dir / "data" / "snapshots.db";
  std::optional<snapshot_store::SnapshotStore> store;
  importers::ScanInputs scan;

  void SetUp() override {
    auto opened = snapshot_store::open(db);
    ASSERT_TRUE(opened) << opened.error();
    store = *opened;
    scan.data_dir = dir / "data";
    scan.sandbox_dir = dir / "sandbox";
    scan.scan_home = false;
  }

  std::string change(const std::string& app_id, const std::vector<std::pair<fs::path, Bytes>>& writes,
                     bool record_post = true) {
    std::vector<fs::path> paths;
    for (const auto& w : writes) paths.push_back(w.first);
    auto id = blueprint::create_snapshot(db, app_id, paths);
    EXPECT_TRUE(id) << id.error();
    for (const auto& [path, bytes] : writes) {
      put(path, bytes);
      if (record_post) set_post(id.value_or(""), path.string(), post_of(bytes));
    }
    return id.value_or("");
  }

  void set_post(const std::string& id, const std::string& path, const std::string& post) {
    auto conn = snapshot_store::open_connection(db);
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = conn->prepare(
        "UPDATE snapshot_files SET post_sha256_hex = ?3 WHERE snapshot_id = ?1 AND original_path = ?2");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, id));
    ASSERT_TRUE(stmt->bind_text(2, path));
    ASSERT_TRUE(stmt->bind_text(3, post));
    ASSERT_TRUE(stmt->run());
  }

  snapshot_store::LoadedSnapshot load(const std::string& id) {
    auto loaded = snapshot_store::load_snapshot(db, id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded.value_or(snapshot_store::LoadedSnapshot{});
  }

  std::vector<std::string> points_of(const std::string& app_id) {
    std::vector<std::string> ids;
    auto conn = snapshot_store::open_connection(db);
    EXPECT_TRUE(conn);
    auto stmt = conn->prepare("SELECT snapshot_id FROM snapshots WHERE app_id = ?1 ORDER BY rowid");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, app_id));
    while (stmt->step().value_or(false)) ids.push_back(stmt->column_text(0).value_or(""));
    return ids;
  }

  WorkerResult undo(const UndoRecord& record, bool force = false) {
    return undo_worker(store, scan, record, force);
  }
};

Outcome error_of(const WorkerResult& r) {
  const auto* o = std::get_if<Outcome>(&r);
  return o ? *o : Outcome{};
}

TEST_F(Points, AnUnchangedAgentChangeIsUndoneFileByFile) {
  const fs::path edited = dir / "home" / ".tool" / "settings.json";
  const fs::path removed = dir / "home" / ".tool" / "old.yaml";
  const fs::path created = dir / "home" / ".tool" / "new.toml";
  put(edited, "{\"model\": \"a\"}\n");
  put(removed, "keep: me\n");
  const std::string id = change(
      "agent:edit_config", {{edited, "{\"model\": \"b\"}\n"}, {removed, std::nullopt}, {created, "x = 1\n"}});

  const WorkerResult r = undo(EditPoint{id});
  ASSERT_TRUE(std::holds_alternative<Undone>(r)) << error_of(r);
  EXPECT_EQ(std::get<Undone>(r).undo_point, std::nullopt);
  EXPECT_EQ(contents(edited), "{\"model\": \"a\"}\n");
  EXPECT_EQ(contents(removed), "keep: me\n");
  EXPECT_EQ(contents(created), std::nullopt);
  EXPECT_TRUE(load(id).rolled_back);
  EXPECT_TRUE(points_of(std::string(kConflictAppId)).empty());
  EXPECT_TRUE(std::holds_alternative<AlreadyUndone>(undo(EditPoint{id})));
}

TEST_F(Points, AFileChangedSinceIsKeptAsAConflictPointReusedUntilForced) {
  const fs::path file = dir / "home" / ".tool" / "settings.json";
  const fs::path other = dir / "home" / ".tool" / "other.json";
  put(file, "before");
  put(other, "o-before");
  const std::string id = change("agent:edit_config", {{file, "agent"}, {other, "o-agent"}});
  put(file, "user");

  const WorkerResult first = undo(EditPoint{id});
  ASSERT_TRUE(std::holds_alternative<Conflict>(first)) << error_of(first);
  const Conflict conflict = std::get<Conflict>(first);
  EXPECT_EQ(conflict.paths, std::vector<std::string>{file.string()});
  EXPECT_EQ(points_of(std::string(kConflictAppId)), std::vector<std::string>{conflict.snapshot_id});
  const auto kept = load(conflict.snapshot_id);
  ASSERT_EQ(kept.files.size(), 1u);
  EXPECT_EQ(kept.files[0].sha256_hex, digest::sha256_hex("user"));
  EXPECT_EQ(contents(file), "user");
  EXPECT_EQ(contents(other), "o-agent");
  EXPECT_FALSE(load(id).rolled_back);

  // Same files in the same state: the point is reused, not copied again.
  EXPECT_EQ(undo(EditPoint{id}), WorkerResult(conflict));
  // Changed again: a new point.
  put(file, "user, later");
  const WorkerResult third = undo(EditPoint{id});
  ASSERT_TRUE(std::holds_alternative<Conflict>(third));
  const std::string later = std::get<Conflict>(third).snapshot_id;
  EXPECT_NE(later, conflict.snapshot_id);

  const WorkerResult forced = undo(EditPoint{id}, true);
  ASSERT_TRUE(std::holds_alternative<Undone>(forced)) << error_of(forced);
  EXPECT_EQ(std::get<Undone>(forced).undo_point, later);
  EXPECT_EQ(contents(file), "before");
  EXPECT_EQ(contents(other), "o-before");
  EXPECT_EQ(load(later).files[0].post_sha256_hex, digest::sha256_hex("before"));

  // The forced undo is itself undone: the user's version comes back.
  ASSERT_TRUE(check_agent_point_task(store, later));
  EXPECT_TRUE(std::holds_alternative<Undone>(undo(EditPoint{later})));
  EXPECT_EQ(contents(file), "user, later");
  EXPECT_EQ(contents(other), "o-before");
}

TEST_F(Points, DeletedFilesConflictOnlyWhenTheyCameBack) {
  struct Case {
    const char* name;
    Bytes before;  // what the change found
    Bytes after;   // what it left
    Bytes user;    // what the user made of it since
    bool conflict;
  };
  const Case cases[] = {
      {"deleted, still absent", "old", std::nullopt, std::nullopt, false},
      {"deleted, re-created by the user", "old", std::nullopt, "mine", true},
      {"created, removed by the user", std::nullopt, "new", std::nullopt, true},
      {"created, left alone", std::nullopt, "new", "new", false},
      {"absent before and after, created by the user", std::nullopt, std::nullopt, "mine", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / "home" / ("f" + std::to_string(n++));
    put(file, c.before);
    const std::string id = change("agent:edit_config", {{file, c.after}});
    put(file, c.user);

    const WorkerResult r = undo(EditPoint{id});
    ASSERT_EQ(std::holds_alternative<Conflict>(r), c.conflict) << error_of(r);
    if (c.conflict) {
      const auto kept = load(std::get<Conflict>(r).snapshot_id);
      ASSERT_EQ(kept.files.size(), 1u);
      EXPECT_EQ(kept.files[0].existed, c.user.has_value());
      EXPECT_EQ(contents(file), c.user);
      ASSERT_TRUE(std::holds_alternative<Undone>(undo(EditPoint{id}, true)));
    } else {
      EXPECT_TRUE(std::holds_alternative<Undone>(r));
    }
    EXPECT_EQ(contents(file), c.before);
  }
}

TEST_F(Points, PointsThatCannotBeUndoneSafelyAreRefusedAndLeftAsTheyAre) {
  const fs::path file = dir / "home" / "settings.json";
  const auto unavailable = error_outcome(
      "undo_unavailable",
      "there is no record of what this change wrote, so undoing it could overwrite a later edit; "
      "nothing changed");
  struct Case {
    const char* name;
    std::function<UndoRecord(Points&)> make;
    Outcome outcome;  // null: undone
    const char* file_after;
  };
  const std::vector<Case> cases = {
      {"no restore point id", [](Points&) { return UndoRecord(EditPoint{""}); }, snapshot_missing_outcome(),
       "before"},
      {"a point that is not in the store", [](Points&) { return UndoRecord(OpPoint{"snap_none"}); },
       snapshot_missing_outcome(), "before"},
      {"an edit's point outside agent:",
       [&](Points& t) {
         return UndoRecord(EditPoint{t.change("claude-code", {{file, "agent"}})});
       },
       unavailable, "agent"},
      {"a point without post states",
       [&](Points& t) {
         return UndoRecord(EditPoint{t.change("agent:edit_config", {{file, "agent"}}, false)});
       },
       unavailable, "agent"},
      {"a point with one of two post states",
       [&](Points& t) {
         const std::string id = t.change("agent:edit_config", {{file, "agent"}, {t.dir / "b", "b"}}, false);
         t.set_post(id, file.string(), post_of("agent"));
         return UndoRecord(EditPoint{id});
       },
       unavailable, "agent"},
      {"a point without files",
       [](Points& t) { return UndoRecord(EditPoint{t.change("agent:edit_config", {})}); }, unavailable,
       "before"},
      {"an operation's point, any app id",
       [&](Points& t) {
         return UndoRecord(OpPoint{t.change("cache_cleanup", {{file, "agent"}})});
       },
       nullptr, "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file, "before");
    const UndoRecord rec = c.make(*this);
    const WorkerResult r = undo(rec);
    if (c.outcome.is_null()) {
      EXPECT_TRUE(std::holds_alternative<Undone>(r)) << error_of(r);
    } else {
      EXPECT_EQ(error_of(r), c.outcome);
    }
    EXPECT_EQ(contents(file), c.file_after);
  }
  EXPECT_EQ(error_of(undo_worker(std::nullopt, scan, EditPoint{"snap_x"}, false)),
            snapshot_missing_outcome());
}

TEST_F(Points, AFailedRestoreIsReportedRedacted) {
  // The file's folder became a file: the restore cannot write there.
  const fs::path folder = dir / "home" / "sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  const fs::path file = folder / "settings.json";
  put(file, "before");
  const std::string id = change("agent:edit_config", {{file, std::nullopt}});
  fs::remove_all(folder);
  put(folder, "blocker");

  const Outcome o = error_of(undo(EditPoint{id}));
  EXPECT_EQ(o.value("status", ""), "error");
  EXPECT_EQ(o.value("code", ""), "undo_failed");
  const std::string message = o.value("message", "");
  // The id itself may look like a token to the redaction rules.
  EXPECT_TRUE(message.starts_with("snapshot rollback failed for '")) << message;
  EXPECT_NE(message.find("failed to create"), std::string::npos) << message;
  EXPECT_EQ(message.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << message;
  EXPECT_FALSE(load(id).rolled_back);
}

TEST_F(Points, TheAgentPointTestAfterARestart) {
  const fs::path file = dir / "home" / "settings.json";
  put(file, "before");
  const std::string agent = change("agent:edit_config", {{file, "agent"}});
  const std::string conflict_copy = change(std::string(kConflictAppId), {{file, "again"}});
  const std::string bare = change("agent:edit_config", {{file, "agent"}}, false);
  const std::string app = change("claude-code", {{file, "agent"}});
  const std::string undone = change("agent:edit_config", {{file, "agent"}});
  ASSERT_TRUE(std::holds_alternative<Undone>(undo(EditPoint{undone}, true)));

  EXPECT_TRUE(check_agent_point_task(store, agent));
  EXPECT_TRUE(check_agent_point_task(store, conflict_copy));
  EXPECT_FALSE(check_agent_point_task(store, bare));
  EXPECT_FALSE(check_agent_point_task(store, app));
  EXPECT_FALSE(check_agent_point_task(store, undone));
  EXPECT_FALSE(check_agent_point_task(store, "snap_none"));
  EXPECT_FALSE(check_agent_point_task(std::nullopt, agent));
}

struct Commands : ::testing::Test {
  test::TempDir dir;
  test::FakeGit git{dir.path()};
  // Only the fake answers to "git" while a test runs.
  test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};

  // "git config user.name V" was run while the setting held `before`.
  RecordedCommand recorded(const std::optional<std::string>& before, std::vector<std::string> undo_args) {
    return RecordedCommand{git.program.string(),
                           std::move(undo_args),
                           10,
                           std::vector<std::string>{"config", "--get", "user.name"},
                           "agent",
                           before};
  }
};

TEST_F(Commands, TheUndoRunsOnlyWhileTheSettingIsUnchangedUnlessForced) {
  const std::vector<std::string> restore = {"config", "user.name", "old"};
  const std::vector<std::string> unset = {"config", "--unset", "user.name"};
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the value the command replaced
    std::optional<std::string> now;     // the value at undo time
    bool force;
    bool runs;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"still the agent's value", "old", "agent", false, true, "old"},
      {"already back to the old value", "old", "old", false, true, "old"},
      {"set by somebody else", "old", "theirs", false, false, "theirs"},
      {"removed since", "old", std::nullopt, false, false, std::nullopt},
      {"unset before, agent's value now", std::nullopt, "agent", false, true, std::nullopt},
      {"unset before and now", std::nullopt, std::nullopt, false, true, std::nullopt},
      {"unset before, somebody else's value now", std::nullopt, "theirs", false, false, "theirs"},
      {"set by somebody else, forced", "old", "theirs", true, true, "old"},
      {"unset before, somebody else's value, forced", std::nullopt, "theirs", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    git.set(c.now);
    git.clear_log();
    const RecordedCommand rec = recorded(c.before, c.before ? restore : unset);
    const CommandUndoResult r = undo_command_task(rec, c.force, agent::tools::exec::default_runner());
    EXPECT_EQ(std::holds_alternative<Undone>(r), c.runs);
    EXPECT_EQ(std::holds_alternative<SettingChanged>(r), !c.runs);
    EXPECT_EQ(git.value(), c.after);
    const std::string undo_line =
        (c.before ? "config user.name old" : "config --unset user.name") + std::string("\n");
    EXPECT_EQ(git.log(), std::string(c.force ? "" : "config --get user.name\n") + (c.runs ? undo_line : ""));
  }
}

TEST_F(Commands, AnUnreadableSettingIsAConflictAndRecordsWithoutReadBackJustRun) {
  RecordedCommand rec = recorded("old", {"config", "user.name", "old"});
  rec.program = (dir / "bin" / "GIT").string();  // read-back rules by name: "git" in any case
  fs::copy_file(git.program, rec.program);
  git.set("line one\nline two");
  EXPECT_TRUE(std::holds_alternative<SettingChanged>(
      undo_command_task(rec, false, agent::tools::exec::default_runner())));
  EXPECT_EQ(git.value(), "line one\nline two");

  rec.read_old.reset();
  EXPECT_TRUE(
      std::holds_alternative<Undone>(undo_command_task(rec, false, agent::tools::exec::default_runner())));
  EXPECT_EQ(git.value(), "old");
}

TEST_F(Commands, FailedUndoCommandsGiveTheirErrorValues) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::uint32_t timeout_s;
    const char* code;
    std::string message;  // empty: only the code is checked
  };
  const Case cases[] = {
      {"non-zero exit",
       git.program.string(),
       {"config", "--fail"},
       10,
       "undo_failed",
       "the undo command exited with code 3"},
      {"time limit",
       git.program.string(),
       {"config", "--hang"},
       1,
       "undo_failed",
       "the undo command did not finish in time"},
      {"no such program", (dir / "bin" / "missing").string(), {"config"}, 10, "run_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordedCommand rec{c.program, c.args, c.timeout_s, std::nullopt, std::nullopt, std::nullopt};
    const CommandUndoResult r = undo_command_task(rec, true, agent::tools::exec::default_runner());
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(r));
    const auto& v = std::get<nlohmann::json>(r);
    EXPECT_EQ(v["kind"], "error");
    EXPECT_EQ(v["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(v["message"], c.message);
    } else {
      EXPECT_FALSE(v["message"].get<std::string>().empty());
    }
  }
}

TEST(UndoOutcome, ErrorOutcomesSerialiseWithSortedKeysAndRedactedFailures) {
  EXPECT_EQ(
      snapshot_missing_outcome().dump(),
      R"({"code":"snapshot_missing","message":"the restore point of this change is gone","status":"error"})");
  const std::string failed =
      failed_outcome("write failed: token=sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123").dump();
  EXPECT_TRUE(failed.starts_with(R"({"code":"undo_failed","message":"write failed: )")) << failed;
  EXPECT_EQ(failed.find("abcdefghijklmnopqrstuvwxyz0123"), std::string::npos) << failed;
}

}  // namespace
}  // namespace tv4::agent::tools::undo
