// Command templates: the rules every value must meet before a card is shown,
// the displayed command, and the run with fake npm, git and pip programs:
// the old value read first, the undo command, the output tail and the
// watched install.
#include "agent/tools/templates.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/contract/error_value.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tv4::agent::prepare::PreparedTemplate;
using tv4::agent::tools::undo::RecordedCommand;

constexpr std::string_view kUnreadable =
    "nothing was changed: the current value could not be read safely, so this change could not be undone";

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    log_ = root_ / "calls.log";
    env_.os = "linux";
    env_.vars["PATH"] = "/nonexistent-tv4:" + bin_.string();
  }

  // A fake program that logs each call as one line, then answers by its arguments.
  fs::path fake(const std::string& name, const std::string& cases) {
    const fs::path p = bin_ / name;
    tv4::test::write_file(p, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + log_.string() +
                                 "'\ncase \"$*\" in\n" + cases + "\nesac\n");
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string calls() const { return fs::exists(log_) ? tv4::test::read_file(log_) : std::string(); }

  std::expected<PreparedTemplate, json> prepare(std::string name, json args) const {
    return tv4::agent::tools::templates::prepare_run_template(
        {{"template", std::move(name)}, {"args", std::move(args)}}, env_);
  }
  PreparedTemplate prepared(std::string name, json args) const {
    auto p = prepare(std::move(name), std::move(args));
    EXPECT_TRUE(p) << p.error().dump();
    return p ? *p : PreparedTemplate{};
  }

  tv4::test::TempDir dir_;
  fs::path root_;
  fs::path bin_;
  fs::path log_;
  tv4::own_endpoint::ToolEnv env_;
};

TEST_F(TemplatesTest, EveryValueMeetsItsTemplatesRules) {
  fake("npm", "*) ;;");
  fake("git", "*) ;;");
  fake("pip", "*) ;;");
  struct Case {
    const char* os;
    json input;
    const char* code;  // "card" when the call is prepared
    std::string message;
  };
  const std::string all_names =
      "template: one of brew_install, git_config_set, npm_cache_verify, npm_config_set, npm_install_global, "
      "npm_set_registry, npm_uninstall_global, pip_config_set_index, winget_install";
  const std::vector<Case> cases = {
      {"linux", {{"template", "npm_upgrade"}, {"args", json::object()}}, "bad_args", all_names},
      {"linux", {{"template", 5}, {"args", json::object()}}, "bad_args", all_names},
      {"linux", json::array(), "bad_args", all_names},
      // The operating system is checked before the arguments are looked at.
      {"linux", {{"template", "winget_install"}}, "unsupported_os", "winget_install runs only on windows"},
      {"macos", {{"template", "winget_install"}}, "unsupported_os", "winget_install runs only on windows"},
      {"windows",
       {{"template", "winget_install"}, {"args", {{"id", "Mozilla.Firefox"}}}},
       "bad_args",
       "args.id: one of OpenJS.NodeJS.LTS, Git.Git, Python.Python.3.12, astral-sh.uv"},
      {"windows",
       {{"template", "winget_install"}, {"args", {{"id", "Git.Git"}}}},
       "not_found",
       "winget was not found on PATH"},
      {"linux",
       {{"template", "brew_install"}, {"args", {{"formula", "node"}}}},
       "unsupported_os",
       "brew_install runs only on macos"},
      {"macos",
       {{"template", "brew_install"}, {"args", {{"formula", "node"}}}},
       "not_found",
       "brew was not found on PATH"},
      {"macos",
       {{"template", "brew_install"}, {"args", {{"formula", "wget"}}}},
       "bad_args",
       "args.formula: one of node, git, python@3.12, uv"},
      {"linux",
       {{"template", "npm_cache_verify"}},
       "bad_args",
       "args: an object of the template's values ({} when it takes none)"},
      {"linux",
       {{"template", "npm_cache_verify"}, {"args", "{}"}},
       "bad_args",
       "args: an object of the template's values ({} when it takes none)"},
      {"linux", {{"template", "npm_cache_verify"}, {"args", json::object()}}, "card", ""},
      {"linux",
       {{"template", "npm_cache_verify"}, {"args", {{"force", "yes"}}}},
       "bad_args",
       "args.force: not a value of npm_cache_verify"},
      // An unknown member is reported before a missing one.
      {"linux",
       {{"template", "npm_set_registry"}, {"args", {{"extra", "x"}}}},
       "bad_args",
       "args.extra: not a value of npm_set_registry"},
      {"linux",
       {{"template", "npm_set_registry"}, {"args", json::object()}},
       "bad_args",
       "args.registry: a string"},
      {"linux",
       {{"template", "npm_set_registry"}, {"args", {{"registry", 5}}}},
       "bad_args",
       "args.registry: a string"},
      {"linux",
       {{"template", "npm_set_registry"}, {"args", {{"registry", "https://registry.example.com/"}}}},
       "bad_args",
       "args.registry: one of https://registry.npmjs.org/, https://registry.npmmirror.com/"},
      {"linux",
       {{"template", "npm_set_registry"}, {"args", {{"registry", "https://registry.npmjs.org"}}}},
       "bad_args",
       "args.registry: one of https://registry.npmjs.org/, https://registry.npmmirror.com/"},
      {"linux",
       {{"template", "npm_set_registry"}, {"args", {{"registry", "https://registry.npmmirror.com/"}}}},
       "card",
       ""},
      {"linux",
       {{"template", "npm_config_set"}, {"args", {{"key", "strict-ssl"}, {"value", "false"}}}},
       "bad_args",
       "args.value: one of true"},
      {"linux",
       {{"template", "npm_config_set"}, {"args", {{"key", "color"}, {"value", "true"}}}},
       "bad_args",
       "args.key: one of strict-ssl, fund, audit, update-notifier, progress"},
      {"linux",
       {{"template", "npm_config_set"}, {"args", {{"key", "fund"}, {"value", "false"}}}},
       "card",
       ""},
      {"linux",
       {{"template", "npm_install_global"}, {"args", {{"package", "left-pad"}, {"version", "latest"}}}},
       "bad_args",
       "args.package: one of @anthropic-ai/claude-code, @openai/codex, @google/gemini-cli, opencode-ai"},
      {"linux",
       {{"template", "npm_install_global"}, {"args", {{"package", "@openai/codex"}, {"version", "1.2"}}}},
       "bad_args",
       R"(args.version: must match ^(latest|[0-9]+\.[0-9]+\.[0-9]+)$)"},
      {"linux",
       {{"template", "npm_install_global"},
        {"args", {{"package", "@openai/codex"}, {"version", "1.2.3 --registry=https://evil.example"}}}},
       "bad_args",
       R"(args.version: must match ^(latest|[0-9]+\.[0-9]+\.[0-9]+)$)"},
      {"linux",
       {{"template", "npm_install_global"}, {"args", {{"package", "@openai/codex"}, {"version", "0.41.0"}}}},
       "card",
       ""},
      {"linux", {{"template", "npm_uninstall_global"}, {"args", {{"package", "opencode-ai"}}}}, "card", ""},
      {"linux",
       {{"template", "pip_config_set_index"}, {"args", {{"index_url", "https://pypi.example.org/simple"}}}},
       "bad_args",
       "args.index_url: one of https://pypi.org/simple, https://pypi.tuna.tsinghua.edu.cn/simple, "
       "https://mirrors.aliyun.com/pypi/simple/"},
      {"linux",
       {{"template", "pip_config_set_index"}, {"args", {{"index_url", "https://pypi.org/simple"}}}},
       "card",
       ""},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "core.pager"}, {"value", "less"}}}},
       "bad_args",
       "args.key: one of user.name, user.email, core.autocrlf, core.longpaths, init.defaultBranch, "
       "pull.rebase"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.name"}, {"value", "Ada\u200bLovelace"}}}},
       "bad_args",
       "args.value: no control or invisible formatting characters"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.name"}, {"value", "-x"}}}},
       "bad_args",
       "args.value: must not start with '-'"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.name"}, {"value", "Ada <ada>"}}}},
       "bad_args",
       R"(args.value: must match ^[^\u0000-\u001f<>]{1,64}$)"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.name"}, {"value", std::string(65, 'a')}}}},
       "bad_args",
       R"(args.value: must match ^[^\u0000-\u001f<>]{1,64}$)"},
      // Lengths count characters, not bytes.
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.name"}, {"value", "名前名前"}}}},
       "card",
       ""},
      {"linux",
       {{"template", "git_config_set"},
        {"args", {{"key", "user.email"}, {"value", "ada lovelace@example.org"}}}},
       "bad_args",
       R"(args.value: must match ^[^\s@<>]{1,64}@[^\s@<>]{1,190}$)"},
      {"linux",
       {{"template", "git_config_set"},
        {"args", {{"key", "user.email"}, {"value", "ada\u00a0x@example.org"}}}},
       "bad_args",
       R"(args.value: must match ^[^\s@<>]{1,64}@[^\s@<>]{1,190}$)"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "user.email"}, {"value", "ada@example.org"}}}},
       "card",
       ""},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "core.autocrlf"}, {"value", "maybe"}}}},
       "bad_args",
       "args.value: one of true, false, input"},
      {"linux",
       {{"template", "git_config_set"}, {"args", {{"key", "init.defaultBranch"}, {"value", "main;rm"}}}},
       "bad_args",
       R"(args.value: must match ^[A-Za-z0-9._/-]{1,40}$)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    env_.os = c.os;
    const auto p = tv4::agent::tools::templates::prepare_run_template(c.input, env_);
    if (std::string_view(c.code) == "card") {
      EXPECT_TRUE(p) << p.error().dump();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error()["code"], c.code);
    EXPECT_EQ(p.error()["message"], c.message);
    EXPECT_EQ(p.error()["kind"], "error");
  }
  EXPECT_EQ(calls(), "");  // preparing runs nothing
}

TEST_F(TemplatesTest, TheProgramMustBeAnExecutableOnThePathOfTheToolEnvironment) {
  const json input = {{"template", "npm_cache_verify"}, {"args", json::object()}};
  const auto code_and_message = [&] {
    const auto p = tv4::agent::tools::templates::prepare_run_template(input, env_);
    return p ? std::string("card")
             : p.error()["code"].get<std::string>() + ": " + p.error()["message"].get<std::string>();
  };
  EXPECT_EQ(code_and_message(), "not_found: npm was not found on PATH");
  tv4::test::write_file(bin_ / "npm", "#!/bin/sh\n");
  fs::permissions(bin_ / "npm", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(code_and_message(), "not_found: npm was not found on PATH");
  fs::permissions(bin_ / "npm", fs::perms::owner_all);
  EXPECT_EQ(code_and_message(), "card");
  env_.vars.erase("PATH");
  EXPECT_EQ(code_and_message(), "not_found: npm was not found on PATH");
}

TEST_F(TemplatesTest, TheCardShowsTheCommandAndFixesWhatWillRun) {
  const fs::path npm = fake("npm", "*) ;;");
  tv4::agent::prepare::ReadCallContext ctx;
  ctx.switches = {true, true, false};
  ctx.tool_env = env_;

  const auto prepared_call =
      tv4::agent::prepare::prepare_call({"c1",
                                         "run_template",
                                         {{"template", "npm_set_registry"},
                                          {"args", {{"registry", "https://registry.npmmirror.com/"}}},
                                          {"reason", "A closer mirror."}}},
                                        ctx);
  ASSERT_TRUE(std::holds_alternative<tv4::agent::prepare::NeedsConsent>(prepared_call));
  const auto& card = std::get<tv4::agent::prepare::NeedsConsent>(prepared_call).change;
  EXPECT_EQ(card.tool, "run_template");
  EXPECT_EQ(card.target, "npm_set_registry");
  EXPECT_EQ(card.details, json({{"kind", "command"},
                                {"display", "npm config set registry https://registry.npmmirror.com/"}}));
  EXPECT_TRUE(card.warnings.empty());
  EXPECT_TRUE(card.reversible);
  EXPECT_EQ(card.digest_input,
            (tv4::agent::prepare::DigestInput{
                "run_template", npm.string(), std::nullopt, std::nullopt,
                R"(["npm_set_registry","npm config set registry https://registry.npmmirror.com/",)"
                R"(["config","set","registry","https://registry.npmmirror.com/"]])"}));
  const auto* exe = std::get_if<PreparedTemplate>(&card.executable);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe->program, npm.string());
  EXPECT_EQ(exe->read_old, (std::vector<std::string>{"config", "get", "registry"}));
  EXPECT_EQ(exe->timeout_s, 30u);
  EXPECT_FALSE(exe->watch_install);

  const auto install =
      tv4::agent::prepare::prepare_call({"c2",
                                         "run_template",
                                         {{"template", "npm_install_global"},
                                          {"args", {{"package", "@openai/codex"}, {"version", "latest"}}},
                                          {"reason", "x"}}},
                                        ctx);
  ASSERT_TRUE(std::holds_alternative<tv4::agent::prepare::NeedsConsent>(install));
  const auto& install_card = std::get<tv4::agent::prepare::NeedsConsent>(install).change;
  EXPECT_EQ(install_card.details["display"], "npm install -g @openai/codex@latest");
  EXPECT_EQ(install_card.warnings, std::vector<std::string>{"downloads"});
  EXPECT_FALSE(install_card.reversible);
  const auto& install_exe = std::get<PreparedTemplate>(install_card.executable);
  EXPECT_EQ(install_exe.args, (std::vector<std::string>{"install", "-g", "@openai/codex@latest"}));
  EXPECT_EQ(install_exe.timeout_s, 900u);
  EXPECT_TRUE(install_exe.watch_install);
  EXPECT_EQ(install_exe.read_old, std::nullopt);

  EXPECT_EQ(prepared("npm_uninstall_global", {{"package", "opencode-ai"}}).timeout_s, 300u);

  // Refusals come back before any card.
  const auto refused = tv4::agent::prepare::prepare_call(
      {"c3", "run_template", {{"template", "npm_set_registry"}, {"args", json::object()}}}, ctx);
  ASSERT_TRUE(std::holds_alternative<tv4::agent::prepare::Rejected>(refused));
  EXPECT_EQ(std::get<tv4::agent::prepare::Rejected>(refused).error["message"], "args.registry: a string");
}

TEST(TemplateText, DisplayQuotesEmptyAndSpacedWords) {
  using tv4::agent::tools::templates::display_command;
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"install", "-g", "@openai/codex@latest"}, "npm install -g @openai/codex@latest"},
      {{"user.name", "Ada Lovelace"}, R"(npm user.name "Ada Lovelace")"},
      {{""}, R"(npm "")"},
      {{R"(say "hi" \ now)"}, R"(npm "say \"hi\" \\ now")"},
      {{R"(no"space\)"}, R"(npm no"space\)"},
      {{"wide\u3000space", "tab\there", "nbsp\u00a0x"},
       "npm \"wide\u3000space\" \"tab\there\" \"nbsp\u00a0x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(display_command("npm", c.args), c.want);
}

TEST(TemplateText, RenderFillsKnownPlaceholdersAndKeepsTheRest) {
  const tv4::agent::tools::templates::TemplateValues values = {
      {"package", "@openai/codex"}, {"version", "1.0.0"}, {"k", "{v}"}};
  const std::vector<std::string> args = {
      "{package}@{version}", "{missing}", "{", "a{b", "}{k}{", "{k}{k}", "{{k}}", "{}", "plain"};
  EXPECT_EQ(tv4::agent::tools::templates::render_args(args, values),
            (std::vector<std::string>{"@openai/codex@1.0.0", "{missing}", "{", "a{b", "}{v}{", "{v}{v}",
                                      "{{v}}", "{}", "plain"}));
}

TEST(TemplateText, CharacterPolicyAndBatchFileSafety) {
  struct Case {
    std::string text;
    const char* arg_chars;  // nullptr: allowed
    bool batch_safe;
  };
  constexpr const char* kInvisible = "no control or invisible formatting characters";
  const std::vector<Case> cases = {
      {"plain-value_1.0", nullptr, true},
      {"Ada Lovelace", nullptr, true},
      {"é名\u00a0", nullptr, true},
      {"", nullptr, true},
      {"-x", "must not start with '-'", true},
      {"-\x1b", kInvisible, false},  // the control character is reported first
      {std::string("a\0b", 3), kInvisible, false},
      {"a\tb", kInvisible, false},
      {"a\x7f", kInvisible, false},
      {"a\u0085", kInvisible, false},
      {"a\u009f", kInvisible, false},
      {"soft\u00adhyphen", kInvisible, true},
      {"a\u034f", kInvisible, true},
      {"a\u061c", kInvisible, true},
      {"a\u115f", kInvisible, true},
      {"a\u180e", kInvisible, true},
      {"a\u200f", kInvisible, true},
      {"a\u2028", kInvisible, true},
      {"a\u202e", kInvisible, true},
      {"a\u2060", kInvisible, true},
      {"a\u206f", kInvisible, true},
      {"a\u3164", kInvisible, true},
      {"\ufeffa", kInvisible, true},
      {"a\uffa0", kInvisible, true},
      {"a\ufffb", kInvisible, true},
      {"a\U000E0041", kInvisible, true},
      {"a\u2070", nullptr, true},  // just past a refused block
      {"bad\xff utf8", kInvisible, false},
      {"50%", nullptr, false},
      {"a^b", nullptr, false},
      {"C:\\dir", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = tv4::agent::tools::templates::check_arg_chars(c.text);
    if (c.arg_chars) {
      EXPECT_EQ(got, std::optional<std::string>(c.arg_chars));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
    EXPECT_EQ(tv4::agent::tools::templates::is_batch_safe(c.text), c.batch_safe);
  }
  for (const char ch : std::string_view("&|<>^%!\"'`()\\")) {
    EXPECT_FALSE(tv4::agent::tools::templates::is_batch_safe(std::string("x") + ch)) << ch;
  }

  const tv4::agent::tools::templates::TemplateValues values = {{"key", "fund"}, {"value", "50%"}};
  const auto refusal = tv4::agent::tools::templates::batch_file_refusal("C:\\nodejs\\npm.CMD", "npm", values);
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["message"],
            "args.value: npm is a batch file here, which cannot take & | < > ^ % ! \" ' ` ( ) or \\");
  EXPECT_EQ(tv4::agent::tools::templates::batch_file_refusal("/usr/bin/npm", "npm", values), std::nullopt);
  EXPECT_EQ(tv4::agent::tools::templates::batch_file_refusal("/opt/npm.bat", "npm", {{"key", "fund"}}),
            std::nullopt);
}

TEST(TemplateText, RuleEdgesOfListsPatternsAndKeys) {
  using tv4::agent::contract::ParamRule;
  const tv4::agent::tools::templates::TemplateValues values = {{"key", "user.name"}};
  ParamRule unknown_list;
  unknown_list.list = "no_such_list";
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(unknown_list, "anything", values), "one of ");
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(ParamRule{}, "x", values), "not allowed");

  ParamRule broken;
  broken.pattern = "([a-z";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(tv4::agent::tools::templates::check_param_value(broken, "abc", values), "must match ([a-z");
  ParamRule unanchored;
  unanchored.pattern = "b+";
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(unanchored, "abbc", values), std::nullopt);

  ParamRule by_key;
  ParamRule name_rule;
  name_rule.enum_values = std::vector<std::string>{"Ada"};
  by_key.by_key = std::map<std::string, ParamRule>{{"user.name", name_rule}};
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(by_key, "Ada", values), std::nullopt);
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(by_key, "Bob", values), "one of Ada");
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(by_key, "Ada", {{"key", "user.email"}}),
            "no value is allowed for key user.email");
  EXPECT_EQ(tv4::agent::tools::templates::check_param_value(by_key, "Ada", {}),
            "no value is allowed for key ");
}

TEST_F(TemplatesTest, AReversibleChangeRecordsTheOldValueBeforeSettingTheNewOne) {
  const fs::path git = fake("git",
                            "'config --global --get user.name') echo 'Ada King' ;;\n"
                            "'config --global user.name Grace Hopper') echo set ;;\n"
                            "*) exit 9 ;;");
  const auto p = prepared("git_config_set", {{"key", "user.name"}, {"value", "Grace Hopper"}});
  EXPECT_EQ(p.display, R"(git config --global user.name "Grace Hopper")");
  const auto run =
      tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
  ASSERT_TRUE(run) << run.error().dump();
  EXPECT_EQ(run->result, json({{"kind", "template_result"},
                               {"template", "git_config_set"},
                               {"display", p.display},
                               {"exit_code", 0},
                               {"output", "set\n"},
                               {"truncated", false},
                               {"timed_out", false},
                               {"reversible", true}}));
  EXPECT_EQ(run->undo, (RecordedCommand{git.string(),
                                        {"config", "--global", "user.name", "Ada King"},
                                        30,
                                        std::vector<std::string>{"config", "--global", "--get", "user.name"},
                                        "Grace Hopper",
                                        "Ada King"}));
  EXPECT_EQ(calls(), "git config --global --get user.name\ngit config --global user.name Grace Hopper\n");
}

TEST_F(TemplatesTest, AnUnsetSettingIsUndoneByRemovingIt) {
  struct Case {
    const char* program;
    const char* cases;
    const char* template_name;
    json args;
    std::vector<std::string> undo_args;
  };
  const std::vector<Case> cases = {
      {"npm",
       "'config get registry') echo undefined ;;\n*) ;;",
       "npm_set_registry",
       {{"registry", "https://registry.npmjs.org/"}},
       {"config", "delete", "registry"}},
      {"npm",
       "'config get fund') ;;\n*) ;;",
       "npm_config_set",
       {{"key", "fund"}, {"value", "false"}},
       {"config", "delete", "fund"}},
      {"pip",
       "'config get global.index-url') echo 'ERROR: No such key - global.index-url' >&2; exit 1 ;;\n*) ;;",
       "pip_config_set_index",
       {{"index_url", "https://pypi.org/simple"}},
       {"config", "unset", "global.index-url"}},
      {"git",
       "'config --global --get pull.rebase') exit 1 ;;\n*) ;;",
       "git_config_set",
       {{"key", "pull.rebase"}, {"value", "true"}},
       {"config", "--global", "--unset", "pull.rebase"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.template_name);
    const fs::path program = fake(c.program, c.cases);
    const auto p = prepared(c.template_name, c.args);
    const auto run =
        tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
    ASSERT_TRUE(run) << run.error().dump();
    ASSERT_TRUE(run->undo);
    EXPECT_EQ(run->undo->program, program.string());
    EXPECT_EQ(run->undo->undo_args, c.undo_args);
    EXPECT_EQ(run->undo->read_old, p.read_old);
    EXPECT_EQ(run->undo->set_value, p.args.back());
    EXPECT_EQ(run->undo->old_value, std::nullopt);
    EXPECT_EQ(run->result["reversible"], true);
  }
}

TEST_F(TemplatesTest, AnUnreadableOldValueStopsBeforeAnySetCommand) {
  struct Case {
    const char* program;
    const char* read_answer;
    const char* template_name;
    json args;
  };
  const std::vector<Case> cases = {
      {"npm", "exit 1", "npm_set_registry", {{"registry", "https://registry.npmjs.org/"}}},
      {"git", "printf 'one\\ntwo\\n'", "git_config_set", {{"key", "user.name"}, {"value", "Ada"}}},
      {"git", "echo '-c core.pager=evil'", "git_config_set", {{"key", "user.name"}, {"value", "Ada"}}},
      {"git",
       "printf 'Ada\\342\\200\\213King\\n'",
       "git_config_set",
       {{"key", "user.name"}, {"value", "Ada"}}},
      {"git", "echo x; exit 1", "git_config_set", {{"key", "user.name"}, {"value", "Ada"}}},
      {"pip",
       "echo 'ERROR: permission denied' >&2; exit 1",
       "pip_config_set_index",
       {{"index_url", "https://pypi.org/simple"}}},
      {"npm", "sleep 30", "npm_set_registry", {{"registry", "https://registry.npmjs.org/"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.read_answer);
    fs::remove(log_);
    // The fake answers every read-back command with the case's answer.
    fake(c.program, std::string("*' get '*|*' --get '*) ") + c.read_answer + " ;;\n*) echo changed ;;");
    auto p = prepared(c.template_name, c.args);
    p.timeout_s = 1;
    const auto run =
        tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), tv4::agent::contract::error_value("old_value_unreadable", kUnreadable));
    // Only the read-back ran.
    EXPECT_EQ(calls(), std::string(c.program) + " " + fmt::format("{}", fmt::join(*p.read_old, " ")) + "\n");
  }

  // A reversible template without a read-back runs nothing at all.
  fs::remove(log_);
  fake("npm", "*) ;;");
  auto p = prepared("npm_set_registry", {{"registry", "https://registry.npmjs.org/"}});
  p.read_old.reset();
  const auto run =
      tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error()["code"], "old_value_unreadable");
  EXPECT_EQ(calls(), "");
}

TEST_F(TemplatesTest, OutputKeepsItsLast8192BytesFromACharacterBoundary) {
  // 5 + 3333 * 3 + 4 = 10,008 bytes; the cut lands inside a three-byte character.
  std::string body = "HEAD\n";
  for (int i = 0; i < 3333; ++i) body += "日";
  body += "END\n";
  tv4::test::write_file(root_ / "out.txt", body);
  fake("npm", "'cache verify') cat '" + (root_ / "out.txt").string() + "'; exit 3 ;;");
  const auto run = tv4::agent::tools::templates::run_template_task(
      prepared("npm_cache_verify", json::object()), tv4::agent::tools::exec::default_runner());
  ASSERT_TRUE(run) << run.error().dump();
  std::string want;
  for (int i = 0; i < 2729; ++i) want += "日";
  want += "END\n";
  EXPECT_EQ(run->result["output"], want);
  EXPECT_LE(want.size(), tv4::agent::tools::templates::kOutputTailBytes);
  EXPECT_EQ(run->result["truncated"], true);
  // A failing exit code is still a result, and nothing is undone.
  EXPECT_EQ(run->result["exit_code"], 3);
  EXPECT_EQ(run->result["reversible"], false);
  EXPECT_FALSE(run->undo);

  EXPECT_EQ(tv4::agent::tools::templates::tail_bytes("abc", 8192), "abc");
  EXPECT_EQ(tv4::agent::tools::templates::tail_bytes("xé", 1), "");
  EXPECT_EQ(tv4::agent::tools::templates::tail_bytes("xé", 2), "é");
}

TEST_F(TemplatesTest, OutputJoinsBothStreamsAndMasksSecrets) {
  fake("npm",
       "'uninstall -g opencode-ai') printf 'removed 1 package'; "
       "echo 'npm warn using token sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789' >&2 ;;");
  const auto run = tv4::agent::tools::templates::run_template_task(
      prepared("npm_uninstall_global", {{"package", "opencode-ai"}}),
      tv4::agent::tools::exec::default_runner());
  ASSERT_TRUE(run) << run.error().dump();
  const std::string output = run->result["output"];
  EXPECT_EQ(output.rfind("removed 1 package\nnpm warn using token ", 0), 0u) << output;
  EXPECT_EQ(output.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << output;
  EXPECT_EQ(run->result["truncated"], false);
}

TEST_F(TemplatesTest, ARunStoppedByItsLimitOrUnableToStartSaysSo) {
  fake("npm", "'cache verify') echo partial; sleep 30 ;;");
  auto p = prepared("npm_cache_verify", json::object());
  p.timeout_s = 1;
  const auto run =
      tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
  ASSERT_TRUE(run) << run.error().dump();
  EXPECT_EQ(run->result["exit_code"], nullptr);
  EXPECT_EQ(run->result["timed_out"], true);
  EXPECT_EQ(run->result["output"], "partial\n");

  fs::remove(bin_ / "npm");
  const auto gone =
      tv4::agent::tools::templates::run_template_task(p, tv4::agent::tools::exec::default_runner());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error()["code"], "run_failed");
  EXPECT_FALSE(gone.error()["message"].get<std::string>().empty());
}

// The install limits scaled down: 8 s overall, 1 s without progress.
const tv4::agent::tools::exec::InstallLimits kScaled{8000ms, 1000ms, 100ms, 200ms};

TEST_F(TemplatesTest, AnInstallRunsWatchedInsteadOfUnderItsTimeLimit) {
  const fs::path cache = root_ / "npm-cache";
  fs::create_directories(cache);
  tv4::test::ScopedEnv cache_env("npm_config_cache", cache.string());
  struct Seen {
    bool watch = false;
    bool capture_to_files = false;
    std::chrono::nanoseconds timeout{};
  } seen;
  const tv4::agent::tools::exec::CommandRunner runner = [&](const tv4::agent::tools::exec::CommandSpec& cmd,
                                                            std::chrono::nanoseconds timeout, bool watch) {
    seen = {watch, cmd.capture_to_files, timeout};
    return tv4::agent::tools::exec::run_captured(cmd, timeout, watch, kScaled);
  };

  // Writes into the npm cache count as progress although nothing is printed
  // for longer than the no-progress limit.
  fake("npm", "'install -g @openai/codex@latest') echo resolving; i=0; while [ $i -lt 8 ]; do echo x >> '" +
                  cache.string() + "/part'$i; i=$((i+1)); sleep 0.25; done; echo added 1 package ;;");
  const auto p = prepared("npm_install_global", {{"package", "@openai/codex"}, {"version", "latest"}});
  const auto done = tv4::agent::tools::templates::run_template_task(p, runner);
  ASSERT_TRUE(done) << done.error().dump();
  EXPECT_TRUE(seen.watch);
  EXPECT_TRUE(seen.capture_to_files);
  EXPECT_EQ(seen.timeout, 900s);
  EXPECT_EQ(done->result["exit_code"], 0);
  EXPECT_EQ(done->result["output"], "resolving\nadded 1 package\n");
  EXPECT_FALSE(done->undo);

  // Silent and idle: stopped for lack of progress, with what it printed.
  fake("npm", "'install -g @openai/codex@latest') echo resolving; sleep 60 ;;");
  const auto started = std::chrono::steady_clock::now();
  const auto stalled = tv4::agent::tools::templates::run_template_task(p, runner);
  ASSERT_TRUE(stalled) << stalled.error().dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);  // well before the overall limit
  EXPECT_EQ(stalled->result["exit_code"], nullptr);
  EXPECT_EQ(stalled->result["timed_out"], true);
  EXPECT_EQ(stalled->result["output"], "resolving\n");
}

}  // namespace
