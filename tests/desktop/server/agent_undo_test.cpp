#include "server/agent_undo.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/tools/undo.hpp"
#include "agent/tools/undo_journal.hpp"
#include "blueprint/snapshot.hpp"
#include "desktop_server.hpp"
#include "digest/digest.hpp"
#include "snapshot_store/store.hpp"
#include "support/fake_git.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
namespace undo = agent::tools::undo;
using namespace std::chrono_literals;

constexpr const char* kUndone = R"({"status":"undone"})";
constexpr const char* kAlreadyUndone =
    R"({"code":"already_undone","message":"this change was already undone","status":"error"})";
constexpr const char* kRunning =
    R"({"code":"undo_running","message":"this change is being undone now","status":"error"})";

struct AgentUndo : ::testing::Test {
  test::DesktopServer s;
  fs::path db = s.dir / "data" / "snapshots.db";
  fs::path file = s.dir / "home" / ".tool" / "settings.json";

  void SetUp() override {
    auto store = snapshot_store::open(db);
    ASSERT_TRUE(store) << store.error();
    s.state.core->with([&](app_state::CoreContext& c) {
      c.snapshot_store = *store;
      c.scan_real_home = false;
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
  }

  // An agent edit of `file` from `before` to `after`, as the edit tool
  // records it: a restore point with the post state of the file.
  std::string agent_edit(const std::string& before, const std::string& after,
                         const std::string& app_id = "agent:edit_config") {
    test::write_file(file, before);
    auto id = blueprint::create_snapshot(db, app_id, {file});
    EXPECT_TRUE(id) << id.error();
    test::write_file(file, after);
    auto conn = snapshot_store::open_connection(db);
    EXPECT_TRUE(conn);
    auto stmt = conn->prepare(
        "UPDATE snapshot_files SET post_sha256_hex = ?3 WHERE snapshot_id = ?1 AND original_path = ?2");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind_text(1, id.value_or("")));
    EXPECT_TRUE(stmt->bind_text(2, file.string()));
    EXPECT_TRUE(stmt->bind_text(3, digest::sha256_hex(after)));
    EXPECT_TRUE(stmt->run());
    return id.value_or("");
  }

  std::string insert(undo::UndoRecord record) {
    return s.state.undo_journal->with(
        [&](undo::UndoJournal& j) { return undo::journal_insert(j, std::move(record)); });
  }

  std::optional<test::RawResponse> post(const std::string& undo_id, bool force = false) {
    nlohmann::json body{{"undo_id", undo_id}};
    if (force) body["force"] = true;
    return post_raw(body.dump());
  }
  std::optional<test::RawResponse> post_raw(const std::string& body, const std::string& headers = "") {
    return s.request(
        "POST", "/api/agent/undo",
        "x-tolvane-token: " + s.state.session_token + "\r\nContent-Type: application/json\r\n" + headers,
        body);
  }

  bool rolled_back(const std::string& id) {
    auto loaded = snapshot_store::load_snapshot(db, id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded && loaded->rolled_back;
  }
};

std::string body_of(const std::optional<test::RawResponse>& res, unsigned status = 200) {
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, status) << res->body;
  if (status == 200) {
    EXPECT_EQ(res->header("Content-Type"), "application/json");
  }
  return res->body;
}

TEST_F(AgentUndo, AnEditIsUndoneOnceAndMarkedInTheSavedState) {
  const std::string id = agent_edit("{\"model\": \"a\"}", "{\"model\": \"b\"}");
  EXPECT_EQ(insert(undo::EditPoint{id}), id);
  state::DesktopState st;
  st.snapshots = {state::SnapshotRecord{id, id, "edit", "", "2026-12-01 10:00:00", false}};
  s.state.state->set(st);

  EXPECT_EQ(body_of(post(id)), kUndone);
  EXPECT_EQ(test::read_file(file), "{\"model\": \"a\"}");
  EXPECT_TRUE(rolled_back(id));
  EXPECT_TRUE(s.state.state->get().snapshots[0].restored);
  const auto saved = nlohmann::json::parse(test::read_file(s.state.state_path));
  EXPECT_EQ(saved["snapshots"][0]["restored"], true);

  EXPECT_EQ(body_of(post(id)), kAlreadyUndone);
  EXPECT_EQ(body_of(post(id, true)), kAlreadyUndone);
}

TEST_F(AgentUndo, AConflictKeepsTheUsersVersionAndForceReturnsAnIdThatBringsItBack) {
  const std::string id = agent_edit("before", "agent");
  insert(undo::EditPoint{id});
  test::write_file(file, "user");

  const std::string first = body_of(post(id));
  EXPECT_TRUE(first.starts_with(R"({"conflict_snapshot_id":"snap_)")) << first;
  const auto conflict = nlohmann::json::parse(first);
  const std::string point = conflict["conflict_snapshot_id"];
  EXPECT_EQ(conflict, (nlohmann::json{{"conflict_snapshot_id", point},
                                      {"paths", nlohmann::json::array({file.string()})},
                                      {"status", "conflict"}}));
  auto kept = snapshot_store::load_snapshot(db, point);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->app_id, "agent:undo-conflict");
  EXPECT_EQ(test::read_file(file), "user");
  EXPECT_FALSE(rolled_back(id));

  // The entry is pending again: the same conflict, the same point.
  EXPECT_EQ(body_of(post(id)), first);

  const auto forced = nlohmann::json::parse(body_of(post(id, true)));
  EXPECT_EQ(forced, (nlohmann::json{{"status", "undone"}, {"undo_id", point}}));
  EXPECT_EQ(test::read_file(file), "before");
  EXPECT_TRUE(rolled_back(id));

  EXPECT_EQ(body_of(post(point)), kUndone);
  EXPECT_EQ(test::read_file(file), "user");
  EXPECT_EQ(body_of(post(id)), kAlreadyUndone);
}

TEST_F(AgentUndo, AfterARestartAgentPointsAreStillUndoneAndEverythingElseIsUnknown) {
  const std::string agent = agent_edit("before", "agent");
  const std::string undone = agent_edit("before", "agent");
  {
    auto restored = snapshot_store::restore_snapshot(db, undone);
    ASSERT_TRUE(restored) << restored.error();
  }
  const std::string app = agent_edit("before", "tool", "claude-code");
  test::write_file(file, "agent");

  for (const std::string& unknown :
       {std::string("tpl_0123456789abcdef"), std::string("snap_none"), app, undone}) {
    SCOPED_TRACE(unknown);
    const auto res = post(unknown);
    EXPECT_EQ(body_of(res, 404), "");
  }
  EXPECT_EQ(test::read_file(file), "agent");
  EXPECT_EQ(body_of(post(agent)), kUndone);
  EXPECT_EQ(test::read_file(file), "before");
  EXPECT_EQ(body_of(post(agent), 404), "");  // rolled back: no longer an undoable point
}

TEST_F(AgentUndo, TheRingKeepsTheLatest256Records) {
  const std::string point = agent_edit("before", "agent");
  const std::string command = insert(undo::RecordedCommand{"/usr/bin/git", {"config", "--unset", "x"}, 10});
  insert(undo::EditPoint{point});
  for (int i = 0; i < 255; ++i) insert(undo::EditPoint{"snap_filler_" + std::to_string(i)});

  EXPECT_EQ(body_of(post(command), 404), "");
  EXPECT_EQ(
      body_of(post("snap_filler_0")),
      R"({"code":"snapshot_missing","message":"the restore point of this change is gone","status":"error"})");
  insert(undo::EditPoint{"snap_filler_255"});
  // Out of the ring, the edit still passes the agent restore point test.
  EXPECT_TRUE(std::holds_alternative<undo::NotFound>(
      s.state.undo_journal->with([&](undo::UndoJournal& j) { return undo::journal_find(j, point); })));
  EXPECT_EQ(body_of(post(point)), kUndone);
  EXPECT_EQ(test::read_file(file), "before");
}

TEST_F(AgentUndo, ASecondRequestWhileTheFirstRunsIsTurnedAway) {
  const std::string id = agent_edit("before", "agent");
  insert(undo::EditPoint{id});
  std::future<std::optional<test::RawResponse>> first;
  std::optional<test::RawResponse> second;
  // The first request's worker waits for the store lock held here.
  s.state.core->with([&](app_state::CoreContext&) {
    first = std::async(std::launch::async, [&] { return post(id); });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool running = s.state.undo_journal->with([&](undo::UndoJournal& j) {
        return !j.entries.empty() && j.entries.back().state == undo::EntryState::Running;
      });
      if (running) break;
      std::this_thread::sleep_for(5ms);
    }
    second = post(id, true);
  });
  EXPECT_EQ(body_of(second), kRunning);
  EXPECT_EQ(body_of(first.get()), kUndone);
  EXPECT_EQ(body_of(post(id)), kAlreadyUndone);
  EXPECT_EQ(test::read_file(file), "before");
}

TEST_F(AgentUndo, ARecordedCommandWhoseSettingChangedIsUndoneOnlyWhenForced) {
  test::FakeGit git(s.dir / "git");
  git.set("theirs");
  const std::string id =
      insert(undo::RecordedCommand{git.program.string(),
                                   {"config", "user.name", "old"},
                                   10,
                                   std::vector<std::string>{"config", "--get", "user.name"},
                                   "agent",
                                   "old"});
  ASSERT_TRUE(id.starts_with("tpl_")) << id;

  EXPECT_EQ(body_of(post(id)), R"({"status":"conflict"})");
  EXPECT_EQ(git.value(), "theirs");
  EXPECT_EQ(git.log(), "config --get user.name\n");
  EXPECT_EQ(body_of(post(id)), R"({"status":"conflict"})");

  EXPECT_EQ(body_of(post(id, true)), kUndone);
  EXPECT_EQ(git.value(), "old");
  EXPECT_EQ(body_of(post(id, true)), kAlreadyUndone);
}

TEST_F(AgentUndo, RefusedRequestsChangeNothing) {
  const std::string id = agent_edit("before", "agent");
  insert(undo::EditPoint{id});
  const std::string body = nlohmann::json{{"undo_id", id}}.dump();
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", "", body, 401},
      {"wrong token", "x-tolvane-token: tv4_ui_wrong\r\n", body, 401},
      {"foreign origin", "x-tolvane-token: " + s.state.session_token + "\r\nOrigin: https://evil.example\r\n",
       body, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = s.request("POST", "/api/agent/undo", c.headers, c.body);
    EXPECT_EQ(body_of(res, c.status), "");
  }
  for (const char* bad : {R"({})", R"({"undo_id": 7})", R"({"undo_id": "x", "force": "yes"})", "[", ""}) {
    SCOPED_TRACE(bad);
    const auto res = post_raw(bad);
    ASSERT_TRUE(res);
    EXPECT_GE(res->status, 400u);
    EXPECT_LT(res->status, 500u);
  }
  EXPECT_EQ(test::read_file(file), "agent");
  EXPECT_FALSE(rolled_back(id));
  EXPECT_EQ(body_of(post(id)), kUndone);
}

}  // namespace
}  // namespace tv4::server
