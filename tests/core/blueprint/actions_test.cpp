/*
 * Pins the serialised forms and defaults of the blueprint types. Actions are built in memory,
 * turned into JSON and compared as compact text, so a renamed field, a changed order or a dropped
 * null fails the test. The other tests cover the names of runtimes and phases in both directions,
 * the records of plan steps and the values a new ExecContext starts with. Nothing here runs an
 * action or touches the disk.
 */
#include "blueprint/actions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tv4::blueprint;
using nlohmann::json;

// One row of the table below; name shows up only in the trace of a failure.
struct JsonCase {
  const char* name;
  BlueprintActionKind action;
  const char* expected;  // compact, in field order
};

// Keys go in as z before a and b before a, while the expected text has them sorted, so the output
// can't depend on insertion order.
PatchSet object_patches() {
  PatchSet::Object obj;
  obj["/z"] = json{{"b", 1}, {"a", 2}};
  obj["/a"] = "x";
  return PatchSet{obj};
}

// One entry that sets a value and one that removes a key, the latter with a null value.
PatchSet list_patches() {
  return PatchSet{PatchSet::List{{"env.KEY", "v", false}, {"env.OLD", nullptr, true}}};
}

// Optional fields without a value must be written as null rather than left out, and empty lists as
// []. Placeholders such as ${HOME} stay unexpanded in this form.
TEST(BlueprintActionJson, EveryVariantWritesEveryFieldInOrder) {
  const JsonCase cases[] = {
      {"backup",
       {BackupSnapshot{{"~/.a", "${HOME}/b"}}},
       R"({"type":"backup_snapshot","files":["~/.a","${HOME}/b"]})"},
      {"backup_empty", {BackupSnapshot{}}, R"({"type":"backup_snapshot","files":[]})"},
      {"runtime_no_min",
       {EnsureRuntime{tv4::runtime::RuntimeKind::Node, std::nullopt}},
       R"({"type":"ensure_runtime","runtime":"node","min_version":null})"},
      {"runtime_min",
       {EnsureRuntime{tv4::runtime::RuntimeKind::Mingit, "2.40"}},
       R"({"type":"ensure_runtime","runtime":"mingit","min_version":"2.40"})"},
      {"npm_global_absent",
       {InstallNpmPackage{"@anthropic-ai/claude-code", std::nullopt, std::nullopt, "claude"}},
       R"({"type":"install_npm_package","package":"@anthropic-ai/claude-code","version":null,"global":null,"shim_name":"claude"})"},
      {"npm_global_false",
       {InstallNpmPackage{"x", "1.0.0", false, std::nullopt}},
       R"({"type":"install_npm_package","package":"x","version":"1.0.0","global":false,"shim_name":null})"},
      {"download",
       {DownloadAsset{"https://h/x.zip", "${SANDBOX_HOME}/x.zip", std::nullopt, "W.Id", std::nullopt,
                      std::nullopt, std::nullopt}},
       R"({"type":"download_asset","url":"https://h/x.zip","dest":"${SANDBOX_HOME}/x.zip","sha256":null,"winget_id":"W.Id","msstore_id":null,"vscode_extension_id":null,"editor_cli":null})"},
      {"sync",
       {SyncPortableBin{"git", "/d", std::nullopt}},
       R"({"type":"sync_portable_bin","binary_name":"git","dest_dir":"/d","source_path":null})"},
      {"jsonc_object",
       {PatchJsonc{"~/.claude/settings.json", object_patches()}},
       R"({"type":"patch_jsonc","path":"~/.claude/settings.json","patches":{"/a":"x","/z":{"a":2,"b":1}}})"},
      {"toml_list",
       {PatchToml{"~/.codex/config.toml", list_patches()}},
       R"({"type":"patch_toml","path":"~/.codex/config.toml","patches":[{"path":"env.KEY","value":"v","remove":false},{"path":"env.OLD","value":null,"remove":true}]})"},
      {"yaml_empty_list",
       {PatchYaml{"a.yml", PatchSet{PatchSet::List{}}}},
       R"({"type":"patch_yaml","path":"a.yml","patches":[]})"},
      {"template",
       {WriteTemplateFile{"AGENTS.md", "hi\n", std::nullopt, "tv4"}},
       R"({"type":"write_template_file","path":"AGENTS.md","content":"hi\n","mode":null,"section_id":"tv4"})"},
  };
  for (const auto& c : cases) {
    // Ties a failure to its row, since the comparison below is the same line for each case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.action.to_json().dump(), c.expected);
  }
}

// The credential flag takes part in equality but not in the JSON, so two actions with the same
// JSON form may still differ, and code that must tell them apart can't compare the JSON.
TEST(BlueprintActionJson, CredentialFlagStaysOutOfTheJsonForm) {
  BlueprintActionKind a{PatchJsonc{"p", object_patches()}, CredentialFlag::Yes};
  BlueprintActionKind b{PatchJsonc{"p", object_patches()}, CredentialFlag::Unset};
  EXPECT_EQ(a.to_json(), b.to_json());
  EXPECT_FALSE(a == b);
}

TEST(BlueprintEnums, NamesRoundTripAndUnknownNamesAreRejected) {
  // Each kind goes to its stored name and back, so a changed name on one side only is caught.
  for (auto kind :
       {tv4::runtime::RuntimeKind::Node, tv4::runtime::RuntimeKind::Uv, tv4::runtime::RuntimeKind::Mingit}) {
    EXPECT_EQ(tv4::runtime::parse_runtime_kind(runtime_kind_name(kind)), kind);
  }
  // The display form is capitalised, unlike the stored name "mingit".
  EXPECT_EQ(runtime_kind_display(tv4::runtime::RuntimeKind::Mingit), "Mingit");
  EXPECT_EQ(runtime_kind_display(tv4::runtime::RuntimeKind::Uv), "Uv");
  // Parsing is exact: another letter case, the tool's own name, an empty text and a trailing space
  // are all refused.
  for (const char* bad : {"Node", "git", "", "node "})
    EXPECT_FALSE(tv4::runtime::parse_runtime_kind(bad)) << bad;

  EXPECT_EQ(parse_action_phase("install_and_env"), ActionPhase::InstallAndEnv);
  EXPECT_EQ(parse_action_phase("bind_api_credentials"), ActionPhase::BindApiCredentials);
  EXPECT_EQ(action_phase_name(ActionPhase::BindApiCredentials), "bind_api_credentials");
  // A leading part of a phase name is not enough to match it.
  EXPECT_FALSE(parse_action_phase("bind"));
}

TEST(PlanRecords, JsonForms) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((PlanStep{"install_pkg", "install_npm_package", "Install x"}.to_json().dump()),
            R"({"step":"install_pkg","action":"install_npm_package","label":"Install x"})");
  // No status is given here, so the "running" in the expected text comes from the record itself.
  RunningStep r{"verify_env", "ensure_runtime"};
  r.detail = "downloading";
  EXPECT_EQ(r.to_json().dump(),
            R"({"step":"verify_env","action":"ensure_runtime","status":"running","detail":"downloading"})");
}

// These values are what a caller gets without setting anything. The idle limit of 120 s is far
// below the total of 900 s, so a silent npm run can be told from one that is merely slow. Of the
// four flags only shims_on_path starts out true.
TEST(ExecContext, Defaults) {
  const ExecContext ctx = exec_context_new("/sb");
  EXPECT_EQ(ctx.sandbox_root, "/sb");
  EXPECT_EQ(ctx.mirror_region, "global");
  EXPECT_TRUE(ctx.active_blueprints.empty());
  EXPECT_FALSE(ctx.npm_cache_override);
  EXPECT_EQ(ctx.npm_idle_timeout, std::chrono::seconds(120));
  EXPECT_EQ(ctx.npm_total_timeout, std::chrono::seconds(900));
  EXPECT_EQ(ctx.npm_activity_interval, std::chrono::seconds(3));
  EXPECT_EQ(ctx.npm_kill_grace, std::chrono::seconds(15));
  EXPECT_TRUE(ctx.vars.empty());
  EXPECT_FALSE(ctx.offline);
  EXPECT_FALSE(ctx.windows_target);
  EXPECT_FALSE(ctx.keep_existing);
  EXPECT_TRUE(ctx.shims_on_path);
}

}  // namespace
