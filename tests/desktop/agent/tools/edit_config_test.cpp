// Configuration edits of the assistant: the argument and file checks in their
// order, the card diff, the risk flags, and the apply step with its restore
// point, its re-checks and its temporary files.
#include "agent/tools/edit_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "agent/contract/error_value.hpp"
#include "agent/prepare/turn_policy.hpp"
#include "blueprint/download.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tv4::agent::contract;
using namespace tv4::agent::prepare;
using namespace tv4::agent::tools;
using tv4::agent::prepare::PreparedEdit;
using tv4::agent::tools::edit::card_diff;

constexpr std::string_view kClaude = "{\n  \"model\": \"opus\",\n  \"theme\": \"dark\"\n}\n";
constexpr std::string_view kCodex = "model = \"gpt-5\"\n";
constexpr std::string_view kOnlyThese =
    "only these files can be edited: ~/.claude/settings.json, ~/.codex/config.toml";
constexpr std::string_view kNeverFiles =
    "Tolvane never edits package.json or .vscode/tasks.json: they can run programs";

json change(std::string key, json value) {
  return {{"key_path", std::move(key)}, {"value", std::move(value)}};
}

json edit_input(std::string path, json changes) {
  return {
      {"path", std::move(path)}, {"reason", "Make the tool wait longer."}, {"changes", std::move(changes)}};
}

std::string never_key(std::string_view key) {
  return std::string(key) +
         " is never changed by Tolvane (it could run programs or redirect traffic); give the user the steps "
         "to "
         "change it by hand";
}

std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

class EditConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    tmp_ = root_ / "tmp";
    fs::create_directories(home_ / ".claude");
    fs::create_directories(home_ / ".codex");
    fs::create_directories(tmp_);
    write(".claude/settings.json", kClaude);
    write(".codex/config.toml", kCodex);
    ctx_.switches = {true, true, true};
    ctx_.policy.home = home_.string();
    ctx_.tool_env.home = home_;
    ctx_.tool_env.os = "linux";
    db_ = root_ / "state" / "snapshots.db";
    fs::create_directories(db_.parent_path());
  }
  void TearDown() override { tv4::agent::tools::edit::set_temp_file_hook(nullptr); }

  void write(const char* rel, std::string_view text) { tv4::test::write_file(home_ / rel, text); }
  std::string read(const char* rel) const { return tv4::test::read_file(home_ / rel); }
  std::string claude() const { return (home_ / ".claude/settings.json").string(); }
  std::string codex() const { return (home_ / ".codex/config.toml").string(); }

  PreparedCall prepare(const json& input) const { return prepare_call({"c1", "edit_config", input}, ctx_); }

  // The prepared edit of a call that must reach the card.
  PreparedEdit prepared(const json& input) const {
    const auto p = prepare(input);
    if (const auto* r = std::get_if<Rejected>(&p)) ADD_FAILURE() << r->error.dump();
    return std::get<PreparedEdit>(std::get<NeedsConsent>(p).change.executable);
  }

  json rejection(const json& input) const {
    const auto p = prepare(input);
    const auto* r = std::get_if<Rejected>(&p);
    return r ? r->error : json("card");
  }

  tv4::test::TempDir dir_;
  fs::path root_, home_, tmp_, db_;
  tv4::test::ScopedEnv tmpdir_{"TMPDIR", (fs::canonical(dir_.path()) / "tmp").string()};
  ReadCallContext ctx_;
};

TEST_F(EditConfigTest, ArgumentAndKeyChecksFailInTheirOrder) {
  const std::string c = claude();
  const std::string k129(129, 'k');
  struct Case {
    const char* what;
    json input;
    std::string code;
    std::string message;
  };
  // Each case also carries faults of later steps, which must not be the ones reported.
  const std::vector<Case> cases = {
      {"path not a string", {{"path", 5}, {"changes", 1}}, "bad_args", "path: an absolute path is required"},
      {"no reason",
       {{"path", "/x/package.json"}, {"changes", 1}},
       "bad_args",
       "reason: one plain sentence for the user is required"},
      {"no changes", edit_input(c, json::array()), "bad_args", "changes: a list of 1 to 10 changes"},
      {"eleven changes",
       edit_input(c, json::array({change("a", 1), change("b", 1), change("c", 1), change("d", 1),
                                  change("e", 1), change("f", 1), change("g", 1), change("h", 1),
                                  change("i", 1), change("j", 1), change("k", 1)})),
       "bad_args", "changes: a list of 1 to 10 changes"},
      {"changes not a list", edit_input(c, change("model", "x")), "bad_args",
       "changes: a list of 1 to 10 changes"},
      {"change not an object", edit_input("/x/package.json", json::array({"model"})), "bad_args",
       "changes: each change is {key_path, value} or {key_path, delete: true}"},
      {"unknown fields, first in sorted order",
       edit_input(c, json::array({{{"key_path", 7}, {"zeta", 1}, {"alpha", 1}}})), "bad_args",
       "changes: unknown field alpha"},
      {"key path too long", edit_input(c, json::array({change(k129, 1)})), "bad_args",
       "key_path: a dotted key of at most 128 characters"},
      {"key path empty", edit_input(c, json::array({change("", 1)})), "bad_args",
       "key_path: a dotted key of at most 128 characters"},
      {"key path a number", edit_input(c, json::array({{{"key_path", 3}, {"value", 1}}})), "bad_args",
       "key_path: a dotted key of at most 128 characters"},
      {"delete false", edit_input(c, json::array({{{"key_path", "model"}, {"delete", false}}})), "bad_args",
       "delete: only true, to remove the key"},
      {"value and delete",
       edit_input(c, json::array({{{"key_path", "model"}, {"value", "x"}, {"delete", true}}})), "bad_args",
       "model: give exactly one of value and delete"},
      {"neither value nor delete", edit_input(c, json::array({{{"key_path", "model"}}})), "bad_args",
       "model: give exactly one of value and delete"},
      {"same key twice",
       edit_input("/x/package.json", json::array({change("theme", "x"), change("theme", "y")})), "bad_args",
       "theme: each key may be changed once per call"},
      {"never file", edit_input("/x/package.json", json::array({change("mcpServers", 1)})),
       "file_not_editable", std::string(kNeverFiles)},
      {"never file, any case and folder",
       edit_input("/srv/App/.VSCode/Tasks.JSON", json::array({change("x", 1)})), "file_not_editable",
       std::string(kNeverFiles)},
      {"never file under the home folder", edit_input("~/package.json", json::array({change("x", 1)})),
       "file_not_editable", std::string(kNeverFiles)},
      {"unknown file",
       edit_input((home_ / ".claude/other.json").string(), json::array({change("mcpServers", 1)})),
       "file_not_editable", std::string(kOnlyThese)},
      {"never key by glob", edit_input(c, json::array({change("env.ANTHROPIC_BASE_URL", "x")})),
       "key_never_allowed", never_key("env.ANTHROPIC_BASE_URL")},
      {"never key without regard to case",
       edit_input(c, json::array({change("ENV.anthropic_base_url", "x")})), "key_never_allowed",
       never_key("ENV.anthropic_base_url")},
      {"never key by substring", edit_input(c, json::array({change("statusLine.command", "x")})),
       "key_never_allowed", never_key("statusLine.command")},
      {"never key by prefix", edit_input(c, json::array({change("mcpServers/x", 1)})), "key_never_allowed",
       never_key("mcpServers/x")},
      {"key not allowed", edit_input(c, json::array({change("Model", "x")})), "key_not_in_allow_table",
       "Model cannot be changed here; this file's changeable keys are: cleanupPeriodDays, "
       "env.API_TIMEOUT_MS, "
       "includeCoAuthoredBy, model, theme"},
      {"a mask", edit_input(c, json::array({change("model", "op***us")})), "redacted_placeholder",
       "model: this is a redaction mask, not a real value; ask the user for the value"},
      {"a counted mask, whatever the rule",
       edit_input(c, json::array({change("includeCoAuthoredBy", "sk-…(12)")})), "redacted_placeholder",
       "includeCoAuthoredBy: this is a redaction mask, not a real value; ask the user for the value"},
      {"pattern", edit_input(c, json::array({change("model", "two words")})), "bad_value",
       "model: a string matching ^[A-Za-z0-9._:/\\[\\]-]{1,100}$"},
      {"null is a value", edit_input(c, json::array({change("model", nullptr)})), "bad_value",
       "model: a string matching ^[A-Za-z0-9._:/\\[\\]-]{1,100}$"},
      {"enum", edit_input(c, json::array({change("theme", "blue")})), "bad_value",
       "theme: one of dark, light, dark-daltonized, light-daltonized, dark-ansi, light-ansi"},
      {"boolean", edit_input(c, json::array({change("includeCoAuthoredBy", "yes")})), "bad_value",
       "includeCoAuthoredBy: true or false"},
      {"integer below the range", edit_input(c, json::array({change("env.API_TIMEOUT_MS", 999)})),
       "bad_value", "env.API_TIMEOUT_MS: a whole number from 1000 to 3600000"},
      {"integer text with a plus", edit_input(c, json::array({change("env.API_TIMEOUT_MS", "+600000")})),
       "bad_value", "env.API_TIMEOUT_MS: a whole number from 1000 to 3600000"},
      {"integer text with a leading zero",
       edit_input(c, json::array({change("env.API_TIMEOUT_MS", "0600000")})), "bad_value",
       "env.API_TIMEOUT_MS: a whole number from 1000 to 3600000"},
      {"integer as a fraction", edit_input(c, json::array({change("env.API_TIMEOUT_MS", 600000.0)})),
       "bad_value", "env.API_TIMEOUT_MS: a whole number from 1000 to 3600000"},
      {"integer text where a number is kept", edit_input(c, json::array({change("cleanupPeriodDays", "7")})),
       "bad_value", "cleanupPeriodDays: a whole number from 1 to 3650"},
      {"a secret", edit_input(c, json::array({change("model", "sk-ant-api03-Zq8xT2vLr9Kp4mWn7bYc1dFh")})),
       "value_not_displayable",
       "model: this value looks like a secret, so it cannot be shown to the user for confirmation and is not "
       "written; give the user the steps to set it by hand"},
      {"later change fails after a good one",
       edit_input(c, json::array({change("theme", "light"), change("hooks.x", 1)})), "key_never_allowed",
       never_key("hooks.x")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const json err = rejection(tc.input);
    EXPECT_EQ(err.value("code", ""), tc.code) << err.dump();
    EXPECT_EQ(err.value("message", ""), tc.message);
  }
  EXPECT_EQ(read(".claude/settings.json"), kClaude);
  EXPECT_TRUE(entries_of(tmp_).empty());
}

TEST_F(EditConfigTest, FileChecksFailInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* path;  // relative to the home folder
    std::string code;
    std::string message;
  };
  const auto settings = home_ / ".claude/settings.json";
  const std::vector<Case> cases = {
      {"missing file", [&] { fs::remove(home_ / ".codex/config.toml"); }, ".codex/config.toml", "not_found",
       "~/.codex/config.toml does not exist yet; edit_config changes existing files only, so tell the user "
       "it "
       "has to be created first (running the app once usually does)"},
      {"file is a link",
       [&] {
         fs::rename(settings, home_ / ".claude/real.json");
         fs::create_symlink(home_ / ".claude/real.json", settings);
       },
       ".claude/settings.json", "link_not_allowed",
       "this file, or a folder above it, is a link; Tolvane does not edit through links"},
      {"folder above is a link",
       [&] {
         fs::rename(home_ / ".claude", home_ / "elsewhere");
         fs::create_directory_symlink(home_ / "elsewhere", home_ / ".claude");
       },
       ".claude/settings.json", "link_not_allowed",
       "this file, or a folder above it, is a link; Tolvane does not edit through links"},
      {"a folder",
       [&] {
         fs::remove(settings);
         fs::create_directory(settings);
       },
       ".claude/settings.json", "not_a_file", "this path is not a regular file"},
      {"read-only", [&] { fs::permissions(settings, fs::perms::owner_read | fs::perms::group_read); },
       ".claude/settings.json", "file_read_only",
       "this file is read-only; Tolvane does not change that, the user can"},
      {"hard link", [&] { fs::create_hard_link(settings, home_ / "second-name.json"); },
       ".claude/settings.json", "file_hardlinked",
       "this file has other names (hard links); replacing it would split them, so Tolvane does not edit it"},
      {"one byte over 256 KiB", [&] { write(".claude/settings.json", std::string(262145, ' ')); },
       ".claude/settings.json", "too_large", "this configuration file is over 256 KiB"},
      {"not UTF-8", [&] { write(".claude/settings.json", "{\"model\": \"\xff\"}"); }, ".claude/settings.json",
       "not_text", "this file is not UTF-8 text"},
      {"not JSON", [&] { write(".claude/settings.json", "{\"model\": "); }, ".claude/settings.json",
       "cannot_patch",
       "the file is not valid JSON or does not have the shape this change needs; nothing was changed"},
      {"already set", [] {}, ".claude/settings.json", "no_change", "the file already has these values"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    fs::remove_all(home_);
    fs::create_directories(home_ / ".claude");
    fs::create_directories(home_ / ".codex");
    write(".claude/settings.json", kClaude);
    write(".codex/config.toml", kCodex);
    tc.setup();
    const std::string key = std::string(tc.path).ends_with(".toml") ? "model" : "theme";
    const json err = rejection(edit_input((home_ / tc.path).string(), json::array({change(key, "dark")})));
    EXPECT_EQ(err.value("code", ""), tc.code) << err.dump();
    EXPECT_EQ(err.value("message", ""), tc.message);
    EXPECT_TRUE(entries_of(tmp_).empty());
  }
}

TEST_F(EditConfigTest, ExactlyTheSizeLimitIsRead) {
  std::string text = "{\"theme\": \"dark\"}\n";
  text += std::string(262144 - text.size(), ' ');
  write(".claude/settings.json", text);
  const auto edit = prepared(edit_input(claude(), json::array({change("theme", "light")})));
  EXPECT_EQ(edit.old_text.size(), 262144u);
}

TEST_F(EditConfigTest, CardCarriesTheEditAndItsDigest) {
  const json input =
      edit_input("~/.claude/settings.json", json::array({change("env.API_TIMEOUT_MS", 600000)}));
  const auto p = prepare(input);
  ASSERT_TRUE(std::holds_alternative<NeedsConsent>(p));
  const auto& card = std::get<NeedsConsent>(p).change;
  const auto& edit = std::get<PreparedEdit>(card.executable);
  EXPECT_EQ(card.tool, "edit_config");
  EXPECT_EQ(card.target, "~/.claude/settings.json");
  EXPECT_EQ(card.details, (json{{"kind", "diff"}, {"path", "~/.claude/settings.json"}, {"diff", edit.diff}}));
  EXPECT_TRUE(card.warnings.empty());
  EXPECT_TRUE(card.reversible);
  EXPECT_EQ(card.digest_input,
            (DigestInput{"edit_config", claude(), tv4::agent::tools::edit::file_identity(claude()),
                         tv4::blueprint::sha256_hex(kClaude), edit.post_sha256}));
  EXPECT_EQ(edit.rule_id, "claude-code.settings");
  // The number is written as text, and nothing else of the file moves.
  EXPECT_EQ(edit.new_text,
            "{\n  \"model\": \"opus\",\n  \"theme\": \"dark\",\n  \"env\": {\n    \"API_TIMEOUT_MS\": "
            "\"600000\"\n  "
            "}\n}\n");
  EXPECT_EQ(edit.post_sha256, tv4::blueprint::sha256_hex(edit.new_text));
  EXPECT_EQ(read(".claude/settings.json"), kClaude);
  // Preparing again on an unchanged machine gives the same card.
  EXPECT_EQ(card_digest(card), card_digest(std::get<NeedsConsent>(prepare(input)).change));
}

TEST_F(EditConfigTest, ClaudeConfigFolderVariableChoosesTheFile) {
  fs::create_directories(home_ / "alt");
  write("alt/settings.json", "{}\n");
  ctx_.tool_env.vars["CLAUDE_CONFIG_DIR"] = (home_ / "alt").string();
  const auto edit = prepared(edit_input("~/.claude/settings.json", json::array({change("theme", "light")})));
  EXPECT_EQ(edit.path, (home_ / "alt/settings.json").string());
  EXPECT_EQ(edit.display_path, "~/alt/settings.json");
}

TEST_F(EditConfigTest, TurnPolicyAllowsBothFilesAndGuardsOurData) {
  const auto app_data = home_ / ".local/share/tolvane";
  fs::create_directories(app_data / "claude");
  tv4::test::write_file(app_data / "claude/settings.json", "{}\n");
  ctx_.policy = tv4::agent::prepare::turn_path_policy(app_data, true, ctx_.tool_env, {});
  EXPECT_EQ(prepared(edit_input(claude(), json::array({change("theme", "light")}))).rule_id,
            "claude-code.settings");
  EXPECT_EQ(prepared(edit_input(codex(), json::array({change("model", "gpt-5-codex")}))).rule_id,
            "codex.config");
  // A tool folder variable pointing into our own data does not open it.
  ctx_.tool_env.vars["CLAUDE_CONFIG_DIR"] = (app_data / "claude").string();
  EXPECT_EQ(rejection(edit_input("~/.claude/settings.json", json::array({change("theme", "light")})))["code"],
            "protected_path");
}

TEST(EditDiff, GoldenCases) {
  const std::string a120(120, 'a');
  const std::string p400(400, 'p');
  const std::string r400(400, 'r');
  const std::string c2000(2000, 'c');
  struct Case {
    const char* what;
    std::string old_text, new_text, diff;
  };
  const std::vector<Case> cases = {
      {"one line", "a\nb\nc\n", "a\nB\nc\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c"},
      {"a move: ties remove first", "x\na\nb\ny\n", "x\nb\na\ny\n", "@@ -1,4 +1,4 @@\n x\n-a\n b\n+a\n y"},
      {"two hunks", "l0\nl1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\n",
       "l0\nL1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nL10\nl11\n",
       "@@ -1,4 +1,4 @@\n l0\n-l1\n+L1\n l2\n l3\n@@ -9,4 +9,4 @@\n l8\n l9\n-l10\n+L10\n l11"},
      {"into an empty file", "", "a\n", "@@ -0,0 +1,1 @@\n+a"},
      {"a run of removals then additions", "k\n1\n2\nz\n", "k\nA\nB\nC\nz\n",
       "@@ -1,4 +1,5 @@\n k\n-1\n-2\n+A\n+B\n+C\n z"},
      {"byte-order mark and CRLF",
       "\xEF\xBB\xBF"
       "a\r\nb\r\n",
       "\xEF\xBB\xBF"
       "a\r\nc\r\n",
       "@@ -1,2 +1,2 @@\n a\n-b\n+c"},
      {"window of a long line", std::string(300, 'a') + "X" + std::string(300, 'a'),
       std::string(300, 'a') + "Y" + std::string(300, 'a'),
       "@@ -1,1 +1,1 @@\n-…" + a120 + "X" + a120 + "…\n+…" + a120 + "Y" + a120 + "…"},
      {"long unchanged line", std::string(401, 'z') + "\nb\n", std::string(401, 'z') + "\nc\n",
       "@@ -1,2 +1,2 @@\n " + std::string(160, 'z') + "…\n-b\n+c"},
      {"cap leaves out context lines",
       p400 + "\n" + c2000 + std::string(1450, 'a') + "\n" + r400 + "\n" + r400 + "\n",
       p400 + "\n" + c2000 + std::string(1450, 'b') + "\n" + r400 + "\n" + r400 + "\n",
       "@@ -1,4 +1,4 @@\n " + p400 + "\n-…" + std::string(120, 'c') + std::string(1450, 'a') + "\n+…" +
           std::string(120, 'c') + std::string(1450, 'b') + "\n… 2 more lines"},
      {"cap at the last line", p400 + "\n" + c2000 + std::string(1470, 'a') + "\n" + r400 + "\n",
       p400 + "\n" + c2000 + std::string(1470, 'b') + "\n" + r400 + "\n",
       "@@ -1,3 +1,3 @@\n " + p400 + "\n-…" + std::string(120, 'c') + std::string(1470, 'a') + "\n+…" +
           std::string(120, 'c') + std::string(1470, 'b') + "\n… 1 more line"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto diff = card_diff(tc.old_text, tc.new_text);
    ASSERT_TRUE(diff.has_value()) << diff.error().dump();
    EXPECT_EQ(*diff, tc.diff);
  }
}

TEST(EditDiff, ChangesTheCardCannotShow) {
  const std::string wide =
      "this change is too wide to show in full on the confirm card, so it was not proposed; nothing changed. "
      "Propose fewer changes at once";
  const std::string masked =
      "this change is inside text the confirm card masks as a secret, so it cannot be shown and was not "
      "proposed; nothing changed. Give the user the steps to change it by hand";
  std::string many_old, many_new;
  for (int i = 0; i < 3; ++i) {
    many_old += std::string(1400, static_cast<char>('a' + i)) + "\n";
    many_new += std::string(1400, static_cast<char>('x' + i)) + "\n";
  }
  struct Case {
    const char* what;
    std::string old_text, new_text, message;
  };
  const std::vector<Case> cases = {
      {"a span over 1,500 characters", std::string(1501, 'a'), std::string(1501, 'b'), wide},
      {"changed lines past the cap", many_old, many_new, wide},
      {"a change inside a masked secret", "{\"api_key\": \"sk-ant-api03-Zq8xT2vLr9Kp4mWn7bYc1dFh\"}\n",
       "{\"api_key\": \"sk-ant-api03-Hd3kP0sQw6Ej2uVa5yNt8gRz\"}\n", masked},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    const auto diff = card_diff(tc.old_text, tc.new_text);
    ASSERT_FALSE(diff.has_value()) << *diff;
    EXPECT_EQ(diff.error()["code"], "diff_not_displayable");
    EXPECT_EQ(diff.error()["message"], tc.message);
  }
  // The diff of a real secret change never shows the secret.
  const auto shown =
      card_diff("{\"theme\": \"dark\"}\n", "{\"api_key\": \"sk-ant-api03-Zq8xT2vLr9Kp4mWn7bYc1dFh\"}\n");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->find("Zq8xT2vLr9Kp4mWn7bYc1dFh"), std::string::npos) << *shown;
}

TEST_F(EditConfigTest, RiskFlags) {
  struct Case {
    const char* what;
    const char* file;
    std::string text;
    json change;
    std::vector<std::string> warnings;
    bool reversible;
  };
  const char* s = ".claude/settings.json";
  const char* t = ".codex/config.toml";
  const json del_period = {{"key_path", "cleanupPeriodDays"}, {"delete", true}};
  const std::vector<Case> cases = {
      {"lowering from the default", s, "{}\n", change("cleanupPeriodDays", 7), {"deletes"}, false},
      {"lowering from 30",
       s,
       "{\"cleanupPeriodDays\": 30}\n",
       change("cleanupPeriodDays", 7),
       {"deletes"},
       false},
      {"lowering from a text",
       s,
       "{\"cleanupPeriodDays\": \" 45 \"}\n",
       change("cleanupPeriodDays", 40),
       {"deletes"},
       false},
      {"raising", s, "{\"cleanupPeriodDays\": 5}\n", change("cleanupPeriodDays", 10), {}, true},
      {"removing a long period", s, "{\"cleanupPeriodDays\": 60}\n", del_period, {"deletes"}, false},
      {"removing a short period", s, "{\"cleanupPeriodDays\": 10}\n", del_period, {}, true},
      {"another key", s, "{}\n", change("theme", "light"), {}, true},
      {"full access, approval loosened",
       t,
       "sandbox_mode = \"danger-full-access\"\n",
       change("approval_policy", "on-failure"),
       {"sandbox_danger"},
       true},
      {"other sandbox mode",
       t,
       "sandbox_mode = \"workspace-write\"\n",
       change("approval_policy", "on-failure"),
       {},
       true},
      {"full access, approval tightened",
       t,
       "sandbox_mode = \"danger-full-access\"\napproval_policy = \"on-failure\"\n",
       change("approval_policy", "untrusted"),
       {},
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    write(tc.file, tc.text);
    const auto p = prepare(edit_input((home_ / tc.file).string(), json::array({tc.change})));
    ASSERT_TRUE(std::holds_alternative<NeedsConsent>(p)) << std::get<Rejected>(p).error.dump();
    const auto& card = std::get<NeedsConsent>(p).change;
    EXPECT_EQ(card.warnings, tc.warnings);
    EXPECT_EQ(card.reversible, tc.reversible);
    EXPECT_EQ(std::get<PreparedEdit>(card.executable).risk_flags, tc.warnings);
  }
}

TEST_F(EditConfigTest, ApplyKeepsTheModeAndRecordsBothHashes) {
  const auto settings = home_ / ".claude/settings.json";
  ::chmod(settings.c_str(), 0640);
  const auto edit = prepared(edit_input(claude(), json::array({change("theme", "light")})));
  const auto applied = tv4::agent::tools::edit::apply_edit_config_task(edit, db_);
  ASSERT_TRUE(applied.has_value()) << applied.error().dump();
  EXPECT_EQ((*applied)["kind"], "edit_applied");
  EXPECT_EQ((*applied)["path"], "~/.claude/settings.json");
  EXPECT_EQ((*applied)["reversible"], true);
  EXPECT_EQ(read(".claude/settings.json"), "{\n  \"model\": \"opus\",\n  \"theme\": \"light\"\n}\n");
  EXPECT_EQ(tv4::test::file_mode(settings), 0640u);
  const auto point = tv4::snapshot_store::load_snapshot(db_, (*applied)["undo_id"].get<std::string>());
  ASSERT_TRUE(point.has_value());
  EXPECT_EQ(point->app_id, "agent:edit_config");
  ASSERT_EQ(point->files.size(), 1u);
  EXPECT_EQ(point->files[0].original_path, claude());
  EXPECT_EQ(point->files[0].sha256_hex, tv4::blueprint::sha256_hex(kClaude));
  EXPECT_EQ(point->files[0].post_sha256_hex, tv4::blueprint::sha256_hex(read(".claude/settings.json")));
  EXPECT_EQ(entries_of(home_ / ".claude"), std::vector<fs::path>{"settings.json"});
}

TEST_F(EditConfigTest, ByteOrderMarkIsKept) {
  write(".codex/config.toml", "\xEF\xBB\xBFmodel = \"gpt-5\"\n");
  const auto edit = prepared(edit_input(codex(), json::array({change("model_reasoning_effort", "high")})));
  EXPECT_EQ(edit.diff, "@@ -1,1 +1,2 @@\n model = \"gpt-5\"\n+model_reasoning_effort = \"high\"");
  ASSERT_TRUE(tv4::agent::tools::edit::apply_edit_config_task(edit, db_).has_value());
  EXPECT_EQ(read(".codex/config.toml"), "\xEF\xBB\xBFmodel = \"gpt-5\"\nmodel_reasoning_effort = \"high\"\n");
}

TEST_F(EditConfigTest, ChangesBetweenCardAndApplyAreRefused) {
  const auto settings = home_ / ".claude/settings.json";
  const std::string other = "{\"theme\": \"dark-ansi\"}\n";
  struct Case {
    const char* what;
    std::function<void(PreparedEdit&)> meddle;
    std::string after;  // the file's text after the refused apply
    std::string code = "target_changed";
  };
  const std::vector<Case> cases = {
      {"rewritten in place", [&](PreparedEdit&) { write(".claude/settings.json", other); }, other},
      {"replaced by the same bytes",
       [&](PreparedEdit&) {
         write(".claude/next.json", kClaude);
         fs::rename(home_ / ".claude/next.json", settings);
       },
       std::string(kClaude)},
      {"removed", [&](PreparedEdit&) { fs::remove(settings); }, ""},
      {"new text not the approved one", [](PreparedEdit& e) { e.new_text += " "; }, std::string(kClaude)},
      {"made read-only", [&](PreparedEdit&) { ::chmod(settings.c_str(), 0444); }, std::string(kClaude),
       "file_read_only"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    write(".claude/settings.json", kClaude);
    ::chmod(settings.c_str(), 0644);
    auto edit = prepared(edit_input(claude(), json::array({change("theme", "light")})));
    tc.meddle(edit);
    const auto applied = tv4::agent::tools::edit::apply_edit_config_task(edit, db_);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error()["code"], tc.code);
    if (tc.code == "target_changed") {
      EXPECT_EQ(applied.error()["message"], "the file changed after the card was shown; read it again");
    }
    if (fs::exists(settings)) {
      EXPECT_EQ(read(".claude/settings.json"), tc.after);
    }
  }
  // No refusal above left a restore point or a stray file.
  EXPECT_EQ(entries_of(home_ / ".claude"), std::vector<fs::path>{"settings.json"});
  ASSERT_TRUE(tv4::snapshot_store::open(db_).has_value());
  auto conn = tv4::snapshot_store::open_connection(db_);
  ASSERT_TRUE(conn.has_value());
  auto count = conn->prepare("SELECT count(*) FROM snapshots");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->step().value_or(false));
  EXPECT_EQ(count->column_int64(0), 0);
}

TEST_F(EditConfigTest, NoTemporaryFileOutlivesAFailure) {
  // The working copy lives in a private folder while the change is worked out.
  unsigned dir_mode = 0, file_mode = 0;
  tv4::agent::tools::edit::set_temp_file_hook([&](std::string_view stage) {
    if (stage != "copy_written") return;
    const auto entries = entries_of(tmp_);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].string().starts_with(".tmp"));
    dir_mode = tv4::test::file_mode(tmp_ / entries[0]);
    file_mode = tv4::test::file_mode(tmp_ / entries[0] / "settings.json");
  });
  const auto edit = prepared(edit_input(claude(), json::array({change("theme", "light")})));
  EXPECT_EQ(dir_mode, 0700u);
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_TRUE(entries_of(tmp_).empty());

  tv4::agent::tools::edit::set_temp_file_hook([](std::string_view stage) {
    if (stage == "copy_written") throw std::runtime_error("injected");
  });
  const json err = rejection(edit_input(claude(), json::array({change("theme", "light")})));
  EXPECT_EQ(err, error_value("patch_failed", "the change could not be worked out: injected"));
  EXPECT_TRUE(entries_of(tmp_).empty());

  tv4::agent::tools::edit::set_temp_file_hook([](std::string_view stage) {
    if (stage == "temp_written") throw std::runtime_error("injected");
  });
  const auto applied = tv4::agent::tools::edit::apply_edit_config_task(edit, db_);
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(),
            error_value("write_failed", "the file could not be written, so nothing changed: injected"));
  EXPECT_EQ(read(".claude/settings.json"), kClaude);
  EXPECT_EQ(entries_of(home_ / ".claude"), std::vector<fs::path>{"settings.json"});
}

}  // namespace
