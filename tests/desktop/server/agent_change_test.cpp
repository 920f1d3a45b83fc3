// Approved change tools through the whole turn: the card, the decision, the
// change on disk, the "op_result" the UI gets, the result the cloud gets and
// the undo the UI can ask for afterwards.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>

#include "agent/tools/net_check.hpp"
#include "agent/tools/read_tools.hpp"
#include "agent/tools/undo_journal.hpp"
#include "agent_turn_server.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentCloud;
using test::AgentServer;
using test::answer;
using test::cid;
using test::decide;
using test::Frame;
using test::leg_done;
using test::LiveAsk;
using test::tool_call;

std::vector<Frame> of_event(const std::vector<Frame>& frames, std::string_view event) {
  std::vector<Frame> out;
  for (const auto& f : frames)
    if (f.event == event) out.push_back(f);
  return out;
}

json ask_body() { return json{{"prompt", "please fix my setup"}, {"lang", "en"}}; }

AgentCloud::Leg one_call(const std::string& id, const std::string& tool, const json& input) {
  return AgentCloud::parts({tool_call(id, tool, input), leg_done("tool_use", "L")});
}

constexpr std::string_view kSettings =
    "{\n"
    "  // picked after the long review in March\n"
    "  \"theme\": \"dark\",\n"
    "  \"model\": \"sonnet\",\n"
    "  \"env\": { \"FOO\": \"bar\" }\n"
    "}\n";

struct EditTurn {
  explicit EditTurn(const json& change = {{"key_path", "model"}, {"value", "opus"}},
                    const std::function<void(app_state::AppState&)>& tune = test::use_snapshot_store)
      : s(cloud, tune) {
    test::write_file(file, kSettings);
    cloud.legs = {one_call(cid(5), "edit_config",
                           {{"path", "~/.claude/settings.json"},
                            {"reason", "a better setup"},
                            {"changes", json::array({change})}})};
  }
  test::ScopedEnv claude_dir{"CLAUDE_CONFIG_DIR", std::nullopt};
  AgentCloud cloud;
  AgentServer s;
  fs::path file = s.home.path() / ".claude/settings.json";
};

TEST(ApprovedEdit, ChangesOnlyTheKeyAndIsUndoneToTheSameBytes) {
  struct Case {
    const char* what;
    json change;
    std::string removed;
    std::string added;
    bool reversible;
    json warnings;
  };
  const std::vector<Case> cases = {
      {"a value replaced",
       {{"key_path", "model"}, {"value", "opus"}},
       "-  \"model\": \"sonnet\",",
       "+  \"model\": \"opus\",",
       true,
       json::array()},
      // Shorter keeping deletes old sessions: the restore point still undoes
      // the file, but the change itself is not called reversible.
      {"a key added that deletes data",
       {{"key_path", "cleanupPeriodDays"}, {"value", 7}},
       "",
       "\"cleanupPeriodDays\": 7",
       false,
       json::array({"deletes"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditTurn t(c.change);
    LiveAsk ask(t.s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    ASSERT_TRUE(card) << ask.raw;
    EXPECT_EQ(card->value["tool"], "edit_config");
    EXPECT_EQ(card->value["target"], "~/.claude/settings.json");
    EXPECT_EQ(card->value["reversible"], c.reversible);
    EXPECT_EQ(card->value["warnings"], c.warnings);
    const json details = card->value["details"];
    EXPECT_EQ(details["type"], "diff");
    EXPECT_EQ(details["path"], "~/.claude/settings.json");
    const std::string diff = details["diff"];
    if (!c.removed.empty()) {
      EXPECT_NE(diff.find(c.removed), std::string::npos) << diff;
    }
    EXPECT_NE(diff.find(c.added), std::string::npos) << diff;
    EXPECT_EQ(test::read_file(t.file), kSettings);  // the card alone writes nothing

    EXPECT_EQ(decide(t.s, answer(*card)), 204u);
    ASSERT_TRUE(ask.wait_done()) << ask.raw;

    const std::string now = test::read_file(t.file);
    if (c.reversible) {
      std::string expected(kSettings);
      expected.replace(expected.find("\"sonnet\""), 8, "\"opus\"");
      EXPECT_EQ(now, expected);
    } else {
      // The user's keys and comment are kept around the new one.
      for (std::string_view kept : {"// picked after the long review in March\n", "\"theme\": \"dark\",",
                                    "\"model\": \"sonnet\",", "\"FOO\": \"bar\""})
        EXPECT_NE(now.find(kept), std::string::npos) << now;
      EXPECT_NE(now.find("\"cleanupPeriodDays\": 7"), std::string::npos) << now;
    }

    const auto results = of_event(ask.frames(), "op_result");
    ASSERT_EQ(results.size(), 1u) << ask.raw;
    const json ev = results[0].value;
    EXPECT_EQ(ev["call_id"], cid(5));
    EXPECT_EQ(ev["tool"], "edit_config");
    EXPECT_EQ(ev["ok"], true);
    EXPECT_EQ(ev["note"], "edit_applied");
    EXPECT_EQ(ev["title"], "~/.claude/settings.json");
    EXPECT_EQ(ev["reversible"], c.reversible);
    ASSERT_TRUE(ev["undo_id"].is_string()) << ev.dump();
    const std::string undo_id = ev["undo_id"];

    auto result = t.cloud.results()[cid(5)];
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["content"]["kind"], "edit_applied");
    EXPECT_EQ(result["content"]["path"], "~/.claude/settings.json");
    EXPECT_EQ(result["content"]["reversible"], c.reversible);
    EXPECT_TRUE(result["content"].contains("undo_id")) << result.dump();

    const auto [status, body] = test::undo(t.s, undo_id);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(json::parse(body), (json{{"status", "undone"}})) << body;
    EXPECT_EQ(test::read_file(t.file), kSettings);
    const auto again = test::undo(t.s, undo_id);
    EXPECT_EQ(json::parse(again.second)["code"], "already_undone") << again.second;
  }
}

TEST(ApprovedEdit, WritesNothingWhenItCannotRunSafely) {
  struct Case {
    const char* what;
    std::function<void(app_state::AppState&)> tune;
    bool change_file;
    std::string code;
    std::string message;
    bool op_result;
  };
  const std::vector<Case> cases = {
      // Caught when the call is prepared again: the edit never starts.
      {"the file changed after the card", test::use_snapshot_store, true, "target_changed",
       "target changed, read it again", false},
      {"no restore point can be made",
       [](app_state::AppState& st) {
         st.core->with([](app_state::CoreContext& c) { c.snapshot_store.reset(); });
       },
       false, "snapshot_failed", "no restore point could be made, so nothing changed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EditTurn t({{"key_path", "model"}, {"value", "opus"}}, c.tune);
    LiveAsk ask(t.s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    ASSERT_TRUE(card) << ask.raw;
    std::string theirs(kSettings);
    if (c.change_file) {
      theirs.replace(theirs.find("\"dark\""), 6, "\"light\"");
      test::write_file(t.file, theirs);
    }
    EXPECT_EQ(decide(t.s, answer(*card)), 204u);
    ASSERT_TRUE(ask.wait_done()) << ask.raw;

    EXPECT_EQ(test::read_file(t.file), theirs);
    auto result = t.cloud.results()[cid(5)];
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["content"]["code"], c.code);
    EXPECT_EQ(result["content"]["message"], c.message);
    const auto results = of_event(ask.frames(), "op_result");
    ASSERT_EQ(results.size(), c.op_result ? 1u : 0u) << ask.raw;
    if (c.op_result) {
      EXPECT_EQ(results[0].value["ok"], false);
      EXPECT_EQ(results[0].value["note"], "not_changed");
      EXPECT_EQ(results[0].value["reversible"], false);
      EXPECT_FALSE(results[0].value.contains("undo_id"));
    }
    const bool journal_empty = t.s.server.state.undo_journal->with(
        [](agent::tools::undo::UndoJournal& j) { return j.entries.empty(); });
    EXPECT_TRUE(journal_empty);
  }
}

// An npm that keeps its settings in files and logs every call; "config set"
// exits 1 while a "fail" file exists, "config get" while a "get-fails" one does.
struct FakeNpm {
  explicit FakeNpm(const fs::path& dir) : dir(dir), log_file(dir / "npm-log") {
    const fs::path program = dir / "bin" / "npm";
    test::write_file(
        program,
        "#!/bin/sh\n"
        "d='" +
            dir.string() +
            "'\n"
            "printf '%s\\n' \"$*\" >> \"$d/npm-log\"\n"
            "case \"$1 $2\" in\n"
            "  'config get') [ -f \"$d/get-fails\" ] && exit 1; if [ -f \"$d/npm-$3\" ]; then cat "
            "\"$d/npm-$3\"; else echo undefined; fi ;;\n"
            "  'config set') [ -f \"$d/fail\" ] && exit 1; printf '%s\\n' \"$4\" > \"$d/npm-$3\" ;;\n"
            "  'config delete') rm -f \"$d/npm-$3\" ;;\n"
            "  *) exit 2 ;;\n"
            "esac\n");
    ::chmod(program.c_str(), 0755);
  }
  std::string path_value() const {
    const char* old = std::getenv("PATH");
    return (dir / "bin").string() + ":" + (old ? old : "/usr/bin:/bin");
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    if (!fs::exists(log_file)) return lines;
    const std::string text = test::read_file(log_file);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    return lines;
  }
  std::optional<std::string> value(const std::string& key) const {
    if (!fs::exists(dir / ("npm-" + key))) return std::nullopt;
    std::string v = test::read_file(dir / ("npm-" + key));
    if (v.ends_with('\n')) v.pop_back();
    return v;
  }
  fs::path dir;
  fs::path log_file;
};

// A turn whose one call sets npm's "fund" to false, with the fake npm first on PATH.
struct TemplateTurn {
  TemplateTurn(const std::optional<std::string>& before, std::initializer_list<const char*> markers)
      : npm(dir.path()), path("PATH", npm.path_value()), s(cloud, [](app_state::AppState& st) {
          st.state->with([](state::DesktopState& d) { d.agent_tools_command = true; });
        }) {
    if (before) test::write_file(dir.path() / "npm-fund", *before + "\n");
    for (const char* m : markers) test::write_file(dir.path() / m, "");
    cloud.legs = {one_call(cid(6), "run_template",
                           {{"template", "npm_config_set"},
                            {"args", {{"key", "fund"}, {"value", "false"}}},
                            {"reason", "quieter installs"}})};
  }
  // Approves the card; the turn's "op_result" and the call's result.
  std::pair<json, json> approve() {
    LiveAsk ask(s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    EXPECT_TRUE(card) << ask.raw;
    if (!card) return {};
    EXPECT_EQ(card->value["details"], (json{{"type", "command"}, {"display", "npm config set fund false"}}));
    EXPECT_TRUE(npm.log().empty());  // nothing runs before the approval
    EXPECT_EQ(decide(s, answer(*card)), 204u);
    EXPECT_TRUE(ask.wait_done()) << ask.raw;
    const auto results = of_event(ask.frames(), "op_result");
    EXPECT_EQ(results.size(), 1u) << ask.raw;
    if (results.size() != 1) return {};
    EXPECT_EQ(results[0].value["tool"], "run_template");
    EXPECT_EQ(results[0].value["title"], "npm_config_set");
    EXPECT_EQ(results[0].value["summary"], "npm config set fund false");
    return {results[0].value, cloud.results()[cid(6)]};
  }
  test::TempDir dir;
  FakeNpm npm;
  test::ScopedEnv path;
  AgentCloud cloud;
  AgentServer s;
};

TEST(ApprovedTemplate, RunsTheFoundProgramAndItsUndoPutsTheOldValueBack) {
  struct Case {
    const char* what;
    std::optional<std::string> before;
    bool fails;
    std::string undo_command;
  };
  const std::vector<Case> cases = {
      {"a setting that had a value", "true", false, "config set fund true"},
      {"a setting that was unset", std::nullopt, false, "config delete fund"},
      {"a command that fails", "true", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TemplateTurn t(c.before, {});
    if (c.fails) test::write_file(t.dir.path() / "fail", "");
    auto [ev, result] = t.approve();
    ASSERT_TRUE(ev.is_object());
    EXPECT_EQ(t.npm.log(), (std::vector<std::string>{"config get fund", "config set fund false"}));
    EXPECT_EQ(ev["note"], "exit_code");
    EXPECT_EQ(ev["exit_code"], c.fails ? 1 : 0);
    EXPECT_EQ(ev["ok"], !c.fails);
    EXPECT_EQ(result["status"], "ok");
    EXPECT_EQ(result["content"]["kind"], "template_result");
    EXPECT_EQ(result["content"]["exit_code"], c.fails ? 1 : 0);
    if (c.fails) continue;

    EXPECT_EQ(t.npm.value("fund"), "false");
    ASSERT_TRUE(ev["undo_id"].is_string()) << ev.dump();
    const std::string undo_id = ev["undo_id"];
    EXPECT_TRUE(undo_id.starts_with("tpl_")) << undo_id;
    EXPECT_EQ(ev["reversible"], true);
    const auto [status, body] = test::undo(t.s, undo_id);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(json::parse(body), (json{{"status", "undone"}})) << body;
    const auto log = t.npm.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), c.undo_command);
    EXPECT_EQ(t.npm.value("fund"), c.before);
    const auto again = test::undo(t.s, undo_id);
    EXPECT_EQ(json::parse(again.second)["code"], "already_undone") << again.second;
    EXPECT_EQ(t.npm.log().size(), log.size());  // and nothing ran again
  }
}

TEST(ApprovedTemplate, AnOldValueThatCannotBeReadRunsNothing) {
  TemplateTurn t("true", {"get-fails"});
  auto [ev, result] = t.approve();
  ASSERT_TRUE(ev.is_object());
  EXPECT_EQ(t.npm.log(), (std::vector<std::string>{"config get fund"}));
  EXPECT_EQ(t.npm.value("fund"), "true");
  EXPECT_EQ(ev["ok"], false);
  EXPECT_EQ(ev["note"], "not_run");
  EXPECT_FALSE(ev.contains("exit_code")) << ev.dump();
  EXPECT_FALSE(ev.contains("undo_id")) << ev.dump();
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(result["content"]["code"], "old_value_unreadable");
}

TEST(NetCheckTurn, AHostFromAToolsConfigurationIsCheckedWithoutACard) {
  test::ScopedEnv claude_dir("CLAUDE_CONFIG_DIR", std::nullopt);
  test::ScopedEnv base_url("ANTHROPIC_BASE_URL", std::nullopt);
  auto checked = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  agent::tools::net::NetCheckHooks hooks;
  hooks.resolve = [](const std::string&, std::uint16_t) {
    return std::vector<agent::tools::net::IpAddress>{*agent::tools::net::IpAddress::parse("93.184.215.14")};
  };
  hooks.check = [checked](const agent::tools::net::CheckRequest& r) {
    std::lock_guard lock(checked->first);
    checked->second.insert(r.host);
    return json{{"kind", "net_check"}, {"host", r.host}, {"reachable", true}};
  };
  AgentCloud cloud;
  AgentServer s(cloud, [hooks](app_state::AppState& st) {
    st.read_executor = [hooks](const cloud_client::ToolCall& call,
                               const agent::prepare::ReadCallContext& ctx) {
      if (call.name == "net_check") return agent::tools::net::run_net_check(call.input, ctx, hooks);
      return agent::tools::execute_read_tool(call, ctx);
    };
  });
  test::write_file(s.home.path() / ".claude/settings.json",
                   R"({"env": {"ANTHROPIC_BASE_URL": "https://relay.example.net/v1"}})");
  cloud.legs = {AgentCloud::parts({tool_call(cid(1), "net_check", {{"host", "relay.example.net"}}),
                                   tool_call(cid(2), "net_check", {{"host", "unknown.example.org"}}),
                                   leg_done("tool_use", "L")})};
  LiveAsk ask(s, ask_body());
  const auto card = ask.wait_event("confirm_request");
  ASSERT_TRUE(card) << ask.raw;
  EXPECT_EQ(card->value["call_id"], cid(2));
  EXPECT_EQ(card->value["details"],
            (json{{"type", "net_host"}, {"host", "unknown.example.org"}, {"port", 443}}));
  EXPECT_EQ(decide(s, answer(*card)), 204u);
  ASSERT_TRUE(ask.wait_done()) << ask.raw;

  EXPECT_EQ(of_event(ask.frames(), "confirm_request").size(), 1u);
  auto results = cloud.results();
  for (const auto& id : {cid(1), cid(2)}) {
    EXPECT_EQ(results[id]["status"], "ok") << results[id].dump();
    EXPECT_EQ(results[id]["content"]["reachable"], true) << results[id].dump();
  }
  std::lock_guard lock(checked->first);
  EXPECT_EQ(checked->second, (std::set<std::string>{"relay.example.net", "unknown.example.org"}));
}

}  // namespace
}  // namespace tv4::server
