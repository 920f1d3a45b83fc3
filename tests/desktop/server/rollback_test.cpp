#include "server/rollback.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "blueprint/snapshot.hpp"
#include "desktop_server.hpp"
#include "snapshot_store/store.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using state::DesktopState;
using state::SnapshotRecord;

constexpr const char* kAgentRefusal =
    R"({"code":"agent_snapshot","message":"this restore point belongs to an Tolvane change; undo it with POST /api/agent/undo"})";

// Bytes a text-mode copy would damage: CRLF, NUL, invalid UTF-8, no final newline.
constexpr char kOriginalBytes[] = "{\r\n  \"k\": \"v\0\xff\"\r\n}";
const std::string kOriginal(kOriginalBytes, sizeof kOriginalBytes - 1);

struct Rollback : ::testing::Test {
  test::DesktopServer s;
  fs::path db = s.dir / "data" / "snapshots.db";
  fs::path home = s.dir / "home";
  std::atomic<int> scans{0};

  void SetUp() override { open_store("snapshots.db"); }

  // A new database for each case, so no case sees another's rows.
  void open_store(const std::string& name) {
    db = s.dir / "data" / name;
    auto store = snapshot_store::open(db);
    ASSERT_TRUE(store) << store.error();
    s.state.core->with([&](app_state::CoreContext& c) {
      c.snapshot_store = *store;
      c.endpoint_scanner = [this](const app_state::CoreContext&) {
        ++scans;
        return std::vector<std::string>{"scan-" + std::to_string(scans.load())};
      };
    });
  }

  void drop_store() {
    s.state.core->with([](app_state::CoreContext& c) { c.snapshot_store.reset(); });
  }

  std::string snapshot(const std::string& app_id, const std::vector<fs::path>& files) {
    auto id = blueprint::create_snapshot(db, app_id, files);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }

  void sql(const std::string& statement, const std::optional<std::string>& bound = std::nullopt) {
    auto conn = snapshot_store::open_connection(db);
    ASSERT_TRUE(conn) << conn.error();
    auto stmt = conn->prepare(statement);
    ASSERT_TRUE(stmt);
    if (bound) {
      ASSERT_TRUE(stmt->bind_text(1, *bound));
    }
    ASSERT_TRUE(stmt->run());
  }

  bool rolled_back(const std::string& id) {
    auto loaded = snapshot_store::load_snapshot(db, id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded && loaded->rolled_back;
  }

  void set_state(DesktopState st) { s.state.state->set(std::move(st)); }
  DesktopState current() { return s.state.state->get(); }

  std::optional<test::RawResponse> post(const std::string& target, bool token = true) {
    const std::string headers = token ? "x-tolvane-token: " + s.state.session_token + "\r\n" : "";
    return s.request("POST", target, headers);
  }

  nlohmann::json saved() {
    EXPECT_TRUE(fs::exists(s.state.state_path));
    return nlohmann::json::parse(test::read_file(s.state.state_path));
  }
};

SnapshotRecord record(const std::string& id, const std::string& target) {
  return SnapshotRecord{id,   target, "summary of " + target, std::string(64, 'a'), "2026-12-01 10:00:00",
                        false};
}

nlohmann::json state_body(const std::optional<test::RawResponse>& res) {
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  return res->status == 200 ? nlohmann::json::parse(res->body) : nlohmann::json{};
}

TEST_F(Rollback, PresetRollbackRestoresTheFilesByteForByteAndDisablesThePreset) {
  const fs::path edited = home / ".config" / "tool" / "settings.json";
  const fs::path created = home / ".tool" / "new.yaml";
  test::write_file(edited, kOriginal);
  const std::string id = snapshot("preset-fast", {edited, created});
  const std::string other = snapshot("preset-keep", {edited});
  test::write_file(edited, "{\"k\": \"changed\"}\n");
  test::write_file(created, "added: true\n");

  DesktopState st;
  st.enabled_presets = {{"preset-fast", id}, {"preset-keep", other}};
  st.snapshots = {record(id, "preset-fast"), record(other, "preset-keep"), record(id, "preset-fast")};
  set_state(st);
  // A fresh scan from before the restore would hide what the restore changed.
  state_body(s.request("GET", "/api/state"));
  ASSERT_EQ(scans, 1);

  const auto body = state_body(post("/api/presets/preset-fast/rollback"));
  EXPECT_EQ(test::read_file(edited), kOriginal);
  EXPECT_FALSE(fs::exists(created));
  EXPECT_TRUE(rolled_back(id));
  EXPECT_FALSE(rolled_back(other));

  EXPECT_EQ(body["enabled_presets"], nlohmann::json({{"preset-keep", other}}));
  for (std::size_t i : {0u, 1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(body["snapshots"][i]["restored"], i != 1);
  }
  EXPECT_EQ(body["own_endpoint_tools"], nlohmann::json({"scan-2"}));
  EXPECT_EQ(saved()["enabled_presets"], body["enabled_presets"]);
  EXPECT_EQ(saved()["snapshots"], body["snapshots"]);
}

TEST_F(Rollback, PresetRouteDisablesThePresetWhateverTheRestoreFound) {
  const fs::path file = home / ".tool" / "config.toml";
  struct Case {
    const char* name;
    const char* preset;  // the preset rolled back
    const char* owner;   // app id of the recorded point; nullptr: none recorded
    bool with_store;
    bool preset_left;  // still enabled afterwards
    bool file_restored;
  };
  const Case cases[] = {
      {"recorded point", "p", "p", true, false, true},
      {"point gone from the store", "p", nullptr, true, false, false},
      {"agent point skipped silently", "p", "agent:edit_config", true, false, false},
      {"no store", "p", "p", false, false, false},
      {"unknown preset", "unknown", "p", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(file, "before = 1\n");
    const std::string id = c.owner ? snapshot(c.owner, {file}) : "snap_gone";
    test::write_file(file, "after = 2\n");
    fs::remove(s.state.state_path);
    DesktopState st;
    st.enabled_presets = {{"p", id}};
    st.snapshots = {record(id, "p")};
    set_state(st);
    if (!c.with_store) drop_store();

    const auto body = state_body(post(std::string("/api/presets/") + c.preset + "/rollback"));
    EXPECT_EQ(body["enabled_presets"].contains("p"), c.preset_left);
    EXPECT_EQ(body["snapshots"][0]["restored"], !c.preset_left);
    EXPECT_EQ(test::read_file(file), c.file_restored ? "before = 1\n" : "after = 2\n");
    // Saved even when nothing changed.
    EXPECT_EQ(saved()["enabled_presets"], body["enabled_presets"]);
    if (!c.with_store) open_store("again.db");
  }
}

TEST_F(Rollback, SnapshotRouteRestoresOrRefusesWithTheSpecifiedAnswers) {
  const fs::path file = home / ".tool" / "settings.json";
  struct Case {
    const char* name;
    std::function<std::string(Rollback&)> setup;  // returns the id to roll back
    unsigned status;
    std::string body;  // empty: the state
    bool restored;     // file back and record marked
  };
  auto recorded = [&](const std::string& owner) {
    return [&, owner](Rollback& t) { return t.snapshot(owner, {file}); };
  };
  const std::vector<Case> cases = {
      {"app point", recorded("claude-code"), 200, "", true},
      {"agent point", recorded("agent:edit_config"), 409, kAgentRefusal, false},
      {"unknown id", [](Rollback&) { return std::string("snap_unknown"); }, 200, "", false},
      {"row that cannot be read",
       [&](Rollback& t) {
         std::string id = t.snapshot("claude-code", {file});
         t.sql("ALTER TABLE snapshot_files RENAME TO snapshot_files_gone");
         return id;
       },
       409, kAgentRefusal, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_store(std::string(c.name) + ".db");
    fs::remove(s.state.state_path);
    test::write_file(file, kOriginal);
    const std::string id = c.setup(*this);
    test::write_file(file, "changed");
    DesktopState st;
    st.enabled_presets = {{"claude-code", id}};
    st.snapshots = {record(id == "snap_unknown" ? "snap_listed" : id, "claude-code")};
    set_state(st);

    const auto res = post("/api/snapshots/" + id + "/rollback");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.body.empty()) {
      const auto body = state_body(res);
      EXPECT_EQ(body["snapshots"][0]["restored"], c.restored);
      EXPECT_EQ(body["enabled_presets"].contains("claude-code"), !c.restored);
      EXPECT_TRUE(fs::exists(s.state.state_path));
    } else {
      EXPECT_EQ(res->body, c.body);
      EXPECT_EQ(res->header("Content-Type"), "application/json");
      EXPECT_EQ(current(), st);
      EXPECT_FALSE(fs::exists(s.state.state_path));
    }
    EXPECT_EQ(test::read_file(file), c.restored ? kOriginal : "changed");
  }
}

TEST_F(Rollback, AFailedRestoreAnswers500AndMarksNothing) {
  const fs::path file = home / ".tool" / "settings.json";
  struct Case {
    const char* name;
    std::function<void(Rollback&, const std::string& id)> break_it;
    const char* says;  // part of the error text
  };
  const Case cases[] = {
      {"target directory replaced by a file",
       [&](Rollback&, const std::string&) {
         fs::remove_all(file.parent_path());
         test::write_file(file.parent_path(), "not a directory");
       },
       "io error"},
      {"database refuses the write",
       [](Rollback& t, const std::string&) {
         t.sql(
             "CREATE TRIGGER refuse BEFORE UPDATE ON snapshots BEGIN SELECT RAISE(ABORT, 'attempt to write a "
             "readonly database'); END");
       },
       "attempt to write a readonly database"},
      {"stored copy damaged",
       [](Rollback& t, const std::string& id) {
         t.sql("UPDATE snapshot_files SET content = X'00' WHERE snapshot_id = ?1", id);
       },
       "verification failed"},
  };
  for (const bool preset_route : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (preset_route ? " (preset)" : " (snapshot)"));
      open_store(std::string(c.name) + (preset_route ? ".preset.db" : ".db"));
      fs::remove(s.state.state_path);
      fs::remove_all(file.parent_path());
      test::write_file(file, kOriginal);
      const std::string id = snapshot("preset-fast", {file});
      test::write_file(file, "changed");
      c.break_it(*this, id);
      DesktopState st;
      st.enabled_presets = {{"preset-fast", id}};
      st.snapshots = {record(id, "preset-fast")};
      set_state(st);

      const auto res =
          post(preset_route ? "/api/presets/preset-fast/rollback" : "/api/snapshots/" + id + "/rollback");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 500u);
      EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(res->body.starts_with("restore failed: ")) << res->body;
      EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body;
      EXPECT_EQ(current(), st);
      EXPECT_FALSE(fs::exists(s.state.state_path));
    }
  }
}

TEST_F(Rollback, ClaudeDesktopIdsAreRefusedBeforeAnyLock) {
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::promise<void> core_taken, state_taken;
  std::thread core([&] {
    s.state.core->with([&](app_state::CoreContext&) {
      core_taken.set_value();
      held.wait();
    });
  });
  std::thread desk([&] {
    s.state.state->with([&](DesktopState&) {
      state_taken.set_value();
      held.wait();
    });
  });
  core_taken.get_future().wait();
  state_taken.get_future().wait();

  const auto res = post("/api/snapshots/cd3p-20261201/rollback");
  release.set_value();
  core.join();
  desk.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400u);
  EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->body, "Claude Desktop restore is only supported on Windows");
  EXPECT_FALSE(fs::exists(s.state.state_path));
}

TEST_F(Rollback, RequestsThatFailTheLocalCheckTouchNothing) {
  const fs::path file = home / ".tool" / "settings.json";
  test::write_file(file, kOriginal);
  const std::string id = snapshot("preset-fast", {file});
  test::write_file(file, "changed");
  DesktopState st;
  st.enabled_presets = {{"preset-fast", id}};
  st.snapshots = {record(id, "preset-fast")};
  set_state(st);
  const std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  struct Case {
    std::string target;
    std::string headers;
    unsigned status;
  };
  const Case cases[] = {
      {"/api/snapshots/" + id + "/rollback", "", 401},
      {"/api/snapshots/cd3p-1/rollback", "", 401},
      {"/api/presets/preset-fast/rollback", "x-tolvane-token: tv4_ui_wrong\r\n", 401},
      {"/api/presets/preset-fast/rollback", token + "Origin: https://evil.example\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.status));
    const auto res = s.request("POST", c.target, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_EQ(current(), st);
  EXPECT_EQ(test::read_file(file), "changed");
  EXPECT_FALSE(rolled_back(id));
  EXPECT_FALSE(fs::exists(s.state.state_path));
}

TEST_F(Rollback, IdsWithQuotesAndSemicolonsAreOnlyData) {
  const fs::path file = home / ".tool" / "settings.json";
  test::write_file(file, kOriginal);
  const std::string kept = snapshot("claude-code", {file});
  const std::string hostile = "x'; DROP TABLE snapshots; --\"";
  {
    // A point stored under the hostile id, through bound parameters.
    auto conn = snapshot_store::open_connection(db);
    ASSERT_TRUE(conn);
    auto ins = conn->prepare(
        "INSERT INTO snapshots (snapshot_id, app_id, created_at) SELECT ?1, app_id, created_at FROM "
        "snapshots "
        "WHERE snapshot_id = ?2");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_text(1, hostile) && ins->bind_text(2, kept) && ins->run());
    auto files = conn->prepare(
        "INSERT INTO snapshot_files (snapshot_id, original_path, existed, sha256_hex, content) SELECT ?1, "
        "original_path, existed, sha256_hex, content FROM snapshot_files WHERE snapshot_id = ?2");
    ASSERT_TRUE(files);
    ASSERT_TRUE(files->bind_text(1, hostile) && files->bind_text(2, kept) && files->run());
  }
  test::write_file(file, "changed");
  DesktopState st;
  st.snapshots = {record(hostile, "claude-code"), record(kept, "claude-code")};
  set_state(st);

  const std::string encoded = "x'%3B%20DROP%20TABLE%20snapshots%3B%20--%22";
  for (const std::string& target :
       {"/api/snapshots/" + encoded + "%20OR%201%3D1/rollback", "/api/snapshots/" + encoded + "/rollback"}) {
    SCOPED_TRACE(target);
    state_body(post(target));
  }
  EXPECT_EQ(test::read_file(file), kOriginal);
  EXPECT_TRUE(rolled_back(hostile));
  EXPECT_FALSE(rolled_back(kept));
  const auto now = current();
  EXPECT_TRUE(now.snapshots[0].restored);
  EXPECT_FALSE(now.snapshots[1].restored);
}

TEST_F(Rollback, AnInstallsRestorePointBringsBackThePreInstallFileAfterAHandEdit) {
  // What an install leaves behind: a restore point of its targets, then its
  // own writes, then the records of the app and the point.
  const fs::path settings = home / ".claude" / "settings.json";
  const fs::path added = home / ".claude" / "tv4-calibration.json";
  const std::string before = "{\n  \"theme\": \"dark\"\n}\n";
  test::write_file(settings, before);
  const std::string id = snapshot("claude-code", {settings, added});
  test::write_file(
      settings,
      "{\n  \"theme\": \"dark\",\n  \"env\": {\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:15790\"}\n}\n");
  test::write_file(added, "{\"calibrated\": true}\n");
  DesktopState st;
  st.installed_apps["claude-code"] = state::InstalledAppRecord{true, true, true, "tv4", id};
  st.snapshots = {record(id, "claude-code")};
  set_state(st);

  test::write_file(settings, "{\n  \"theme\": \"light\"\n}\n");  // the user's own edit
  const auto body = state_body(post("/api/snapshots/" + id + "/rollback"));
  EXPECT_EQ(test::read_file(settings), before);
  EXPECT_FALSE(fs::exists(added));
  EXPECT_EQ(body["snapshots"][0]["restored"], true);
  EXPECT_EQ(body["installed_apps"]["claude-code"]["installed"], true);
  EXPECT_TRUE(rolled_back(id));
}

}  // namespace
}  // namespace tv4::server
