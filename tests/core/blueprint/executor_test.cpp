/*
 * Follows blueprint actions from sorting to execution. Patch entries are classed as install or
 * bind, and partition_actions builds the two phases from that: an action that touches credentials
 * goes to bind whole, while other patches are split entry by entry. Further tests cover the paths
 * a snapshot must include, the progress label of each action type and the sandbox directory tree.
 * These planning steps work on plain values, whereas the last two tests use a temporary directory,
 * and the final one runs backups against a real snapshot store.
 */
#include "blueprint/executor.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "blueprint/snapshot.hpp"
#include "snapshot_store/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::blueprint;
using nlohmann::json;
namespace fs = std::filesystem;

// Only the action is given, so the credentials flag keeps its default, Unset. Tests that need Yes
// or No assign it afterwards.
BlueprintActionKind jsonc(std::string path, PatchSet patches) {
  return {PatchJsonc{std::move(path), std::move(patches)}};
}
BlueprintActionKind toml(std::string path, PatchSet patches) {
  return {PatchToml{std::move(path), std::move(patches)}};
}

// Builds the keyed shape of a patch. The list shape, whose entries carry an extra boolean, is
// written out with PatchSet::List where a test needs it.
PatchSet object(std::initializer_list<std::pair<const std::string, json>> entries) {
  return PatchSet{PatchSet::Object(entries)};
}

TEST(ClassifyPatchEntry, Table) {
  struct Case {
    const char* key;
    // Separates a missing value (nullopt) from an explicit JSON null, which are different inputs
    // to the classifier.
    std::optional<json> value;
    bool bind;
  };
  // Keys are split on both dots and slashes, and case is ignored: "/env/deploymentmode" and
  // "auth.Base_Url" both bind. "model.theme" does not, because its last segment is "theme". The
  // boolean exception covers just the secret-like names, so "flags.tv4_enabled" set to true still
  // binds through the fallback.
  const Case cases[] = {
      // binding-phase key names, matched on the last segment only
      {"model", json("opus"), true},
      {"profiles.fast.small_model", json("x"), true},
      {"/env/deploymentmode", json("x"), true},
      {"model.theme", json("dark"), false},
      {"ui.theme", json("dark"), false},
      // any segment ending in "models", except language_models
      {"providers.my.models", json::array(), true},
      {"providers.models.enabled", json(true), true},
      {"mcp.language_models.enabled", json(true), false},
      // secret-like last segment, unless the value is a boolean
      {"env.OPENAI_API_KEY", json("sk"), true},
      {"env.OPENAI_API_KEY", std::nullopt, true},
      {"env.OPENAI_API_KEY", json(nullptr), true},
      {"env.OPENAI_API_KEY", json(true), false},
      {"env.OPENAI_API_KEY", json("tv4_x"), true},
      {"/env/api-base", json("https://h"), true},
      {" anthropic_foo ", json(1), true},
      {"auth.Base_Url", json("u"), true},
      {"hotkey", json("ctrl"), true},  // ends with KEY once stripped and upper-cased
      {"env.DEBUG", json("1"), false},
      // the "tv4_" fallback, in the key or in the value's JSON text
      {"flags.tv4_enabled", json(true), true},
      {"hooks.start", json{{"cmd", "tv4_hook"}}, true},
      {"hooks.start", json{{"cmd", "other"}}, false},
      // keys without segments
      {"", json("x"), false},
      {"//..", json(1), false},
  };
  for (const auto& c : cases) {
    // A null pointer stands for the absent value; otherwise it points into the table row, which
    // outlives the call.
    const json* value = c.value ? &*c.value : nullptr;
    EXPECT_EQ(classify_patch_entry(c.key, value), c.bind)
        << "key '" << c.key << "' value " << (c.value ? c.value->dump() : "absent");
  }
}

TEST(TouchesCredentials, MarkersAndFlag) {
  struct Case {
    const char* name;
    BlueprintActionKind action;
    bool expected;
  };
  // Each flagged action has content that would give the opposite answer by itself, so the result
  // can come from the flag alone.
  BlueprintActionKind flagged_no = jsonc("a.json", object({{"/env/ANTHROPIC_BASE_URL", "x"}}));
  flagged_no.credentials = CredentialFlag::No;
  BlueprintActionKind flagged_yes = {DownloadAsset{"https://h/x", "/x", {}, {}, {}, {}, {}},
                                     CredentialFlag::Yes};
  // Markers are looked for in the action's JSON text, so they count in a key, a value or a file's
  // content alike. Unlike classify_patch_entry, this search is case-sensitive:
  // "/env/openai_api_key" is no marker here, though its last segment would still make it a bind
  // entry there.
  const Case cases[] = {
      {"gateway placeholder", jsonc("a.json", object({{"/url", "${LOCAL_GW_ANTHROPIC}"}})), true},
      {"percent placeholder", {WriteTemplateFile{"a.txt", "%LOCAL_GW_TOKEN%", {}, {}}}, true},
      {"gateway address", {WriteTemplateFile{"a.txt", "http://127.0.0.1:15790/v1", {}, {}}}, true},
      {"key name in a path", jsonc("a.json", object({{"/env/OPENAI_BASE_URL", "x"}})), true},
      {"markers are case-sensitive", jsonc("a.json", object({{"/env/openai_api_key", "x"}})), false},
      {"no marker", jsonc("a.json", object({{"/theme", "dark"}})), false},
      {"flag no wins over markers", flagged_no, false},
      {"flag yes wins without markers", flagged_yes, true},
      // A text that is not UTF-8 cannot be written as JSON: counted as no.
      {"unwritable json", {WriteTemplateFile{"a.txt", "\xff${LOCAL_GW_TOKEN}", {}, {}}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(touches_credentials(c.action), c.expected) << c.name;
}

TEST(SplitPatchAction, KeepsShapePathAndFlags) {
  // A list-shaped TOML patch splits by entry into two list halves on the same path.
  BlueprintActionKind list_action =
      toml("~/.codex/config.toml",
           PatchSet{PatchSet::List{
               {"model", "o3", false}, {"ui.theme", "dark", false}, {"old.model", nullptr, true}}});
  list_action.credentials = CredentialFlag::No;
  auto halves = split_patch_action(list_action);
  // Both halves are optional and are dereferenced below, so the test has to stop here if either is
  // absent.
  ASSERT_TRUE(halves.install && halves.bind);
  EXPECT_EQ(*halves.install,
            (BlueprintActionKind{
                PatchToml{"~/.codex/config.toml", PatchSet{PatchSet::List{{"ui.theme", "dark", false}}}},
                CredentialFlag::No}));
  // The bind half is flagged Yes even though the input said No, while the install half keeps the
  // input's flag. Entries stay in their original order, "model" before "old.model".
  EXPECT_EQ(*halves.bind,
            (BlueprintActionKind{
                PatchToml{"~/.codex/config.toml",
                          PatchSet{PatchSet::List{{"model", "o3", false}, {"old.model", nullptr, true}}}},
                CredentialFlag::Yes}));

  // An object patch keeps the object shape; a half without entries is not created.
  auto only_install = split_patch_action(jsonc("s.json", object({{"/theme", "dark"}, {"/font", 12}})));
  ASSERT_TRUE(only_install.install);
  EXPECT_FALSE(only_install.bind);
  EXPECT_TRUE(std::get<PatchJsonc>(only_install.install->action).patches.is_object());
  EXPECT_EQ(only_install.install->credentials, CredentialFlag::Unset);

  // A patch without entries produces neither half, which is how an empty patch drops out of both
  // phases in partition_actions.
  auto empty = split_patch_action(jsonc("s.json", PatchSet{PatchSet::List{}}));
  EXPECT_FALSE(empty.install);
  EXPECT_FALSE(empty.bind);
}

TEST(PartitionActions, PhasesInCatalogueOrder) {
  const BlueprintActionKind runtime{EnsureRuntime{tv4::runtime::RuntimeKind::Node, "22.0.0"}};
  // "/theme" alone would be an install entry. It is paired with a gateway marker here to show that
  // such an action is moved whole and not split.
  const BlueprintActionKind gateway_patch =
      jsonc("~/.claude/settings.json",
            object({{"/env/ANTHROPIC_BASE_URL", "${LOCAL_GW_ANTHROPIC}"}, {"/theme", "dark"}}));
  const BlueprintActionKind mixed_toml =
      toml("~/.codex/config.toml", object({{"model", "o3"}, {"ui.theme", "dark"}}));
  const BlueprintActionKind empty_patch = jsonc("x.json", object({}));
  const BlueprintActionKind npm{InstallNpmPackage{"@openai/codex", {}, {}, "codex"}};

  // Five actions become three install and two bind entries: the runtime, the "ui.theme" half and
  // npm on one side, the gateway patch and the "model" half on the other. The empty patch
  // disappears.
  auto parts = partition_actions({runtime, gateway_patch, mixed_toml, empty_patch, npm});

  ASSERT_EQ(parts.install.size(), 3u);
  EXPECT_EQ(parts.install[0], runtime);
  EXPECT_EQ(parts.install[1], toml("~/.codex/config.toml", object({{"ui.theme", "dark"}})));
  EXPECT_EQ(parts.install[2], npm);
  ASSERT_EQ(parts.bind.size(), 2u);
  // Wholly to the bind phase, unchanged (its text holds a marker).
  EXPECT_EQ(parts.bind[0], gateway_patch);
  // Splitting sets this flag on the bind half, so the expected value needs it for the comparison
  // to hold.
  BlueprintActionKind model_half = toml("~/.codex/config.toml", object({{"model", "o3"}}));
  model_half.credentials = CredentialFlag::Yes;
  EXPECT_EQ(parts.bind[1], model_half);
}

TEST(CollectSnapshotTargets, ResolvesAndDeduplicates) {
  const std::map<std::string, std::string> vars{{"HOME", "/home/u"}, {"WIN", "C:\\Users\\u"}};
  // Paths are compared after variables are filled in and backslashes turned into slashes.
  // "${HOME}/.a", "/home/u/.a" and "${HOME}\.a" therefore collapse into one target, listed where
  // it was first seen. The download and portable binary actions add nothing although they name a
  // path, and an unknown variable such as ${MISSING} stays in the text.
  const std::vector<BlueprintActionKind> actions = {
      {BackupSnapshot{{"${HOME}/.a", "/home/u/.a", "${WIN}\\.b"}}},
      {EnsureRuntime{tv4::runtime::RuntimeKind::Node, {}}},
      jsonc("${HOME}\\.a", object({})),
      {DownloadAsset{"https://h/x", "${HOME}/dl", {}, {}, {}, {}, {}}},
      {SyncPortableBin{"git", "${HOME}/bin", {}}},
      {InstallNpmPackage{"x", {}, {}, {}}},
      toml("C:/Users/u/.b", object({})),
      {PatchYaml{"${MISSING}/c.yml", object({})}},
      {WriteTemplateFile{"${HOME}/AGENTS.md", "x", {}, {}}},
  };
  EXPECT_EQ(
      collect_snapshot_targets(actions, vars),
      (std::vector<std::string>{"/home/u/.a", "C:/Users/u/.b", "${MISSING}/c.yml", "/home/u/AGENTS.md"}));
  EXPECT_EQ(resolve_target_path("%HOME%\\x\\y", vars), "/home/u/x/y");
}

TEST(PlanStep, LabelsPerType) {
  const std::map<std::string, std::string> vars{{"HOME", "/h"}};
  struct Case {
    BlueprintActionKind action;
    const char* step;
    const char* label;
  };
  // For DownloadAsset the first non-empty field wins, in the order winget, msstore, VS Code
  // extension, destination, URL; an empty string counts as absent, as it does for the npm version.
  // Labels fill in variables in paths but keep backslashes, giving "/h\d", and the URL is shown
  // unexpanded. The snapshot label counts the action's own list, so it says 0 even when a run
  // would fall back to its targets.
  const Case cases[] = {
      {{BackupSnapshot{{"a", "b"}}}, "snapshot", "Creating SHA-256 restore snapshot (2 target file(s))"},
      {{BackupSnapshot{}}, "snapshot", "Creating SHA-256 restore snapshot (0 target file(s))"},
      {{EnsureRuntime{tv4::runtime::RuntimeKind::Node, "22.16.0"}},
       "verify_env",
       "Checking Node runtime (>= 22.16.0)"},
      {{EnsureRuntime{tv4::runtime::RuntimeKind::Mingit, {}}}, "verify_env", "Checking Mingit runtime"},
      {{EnsureRuntime{tv4::runtime::RuntimeKind::Uv, {}}}, "verify_env", "Checking Uv runtime"},
      {{InstallNpmPackage{"@openai/codex", "0.1.2", {}, {}}},
       "install_pkg",
       "npm install @openai/codex@0.1.2"},
      {{InstallNpmPackage{"opencode-ai", "", {}, {}}}, "install_pkg", "npm install opencode-ai"},
      {{DownloadAsset{"https://h/x", "/d", {}, "Win.Get", "MS1", "ext.id", {}}},
       "install_pkg",
       "winget install Win.Get"},
      {{DownloadAsset{"https://h/x", "/d", {}, "", "MS1", "ext.id", {}}},
       "install_pkg",
       "msstore install MS1"},
      {{DownloadAsset{"https://h/x", "/d", {}, {}, {}, "ext.id", {}}},
       "install_pkg",
       "Install VS Code extension ext.id"},
      {{DownloadAsset{"https://h/${HOME}", "${HOME}\\d", {}, {}, {}, {}, {}}},
       "install_pkg",
       "Download asset -> /h\\d"},
      {{DownloadAsset{"https://h/${HOME}", "", {}, {}, {}, {}, {}}},
       "install_pkg",
       "Download asset from https://h/${HOME}"},
      {{SyncPortableBin{"uv", "/d", {}}}, "install_pkg", "Sync portable binary uv"},
      {jsonc("${HOME}\\.claude.json", object({})), "write_config",
       "Patch JSONC (UTF-8 no BOM): /h\\.claude.json"},
      {toml("${HOME}/c.toml", object({})), "write_config", "Patch TOML (lossless): /h/c.toml"},
      {{PatchYaml{"${HOME}/c.yml", object({})}}, "write_config", "Patch YAML (lossless): /h/c.yml"},
      {{WriteTemplateFile{"${HOME}/AGENTS.md", "", {}, {}}},
       "write_config",
       "Write template file: /h/AGENTS.md"},
  };
  for (const auto& c : cases) {
    const PlanStep step = plan_step(c.action, vars);
    EXPECT_EQ(step, (PlanStep{c.step, std::string(c.action.type_name()), c.label})) << c.label;
  }
  // Comparing the dumped text also fixes the key order. A default nlohmann object would sort its
  // keys and put "action" first, so to_json has to return an order-keeping one.
  EXPECT_EQ(
      running_step("install_pkg", "install_npm_package", "added 3 packages").to_json().dump(),
      R"({"step":"install_pkg","action":"install_npm_package","status":"running","detail":"added 3 packages"})");
}

TEST(EnsureSandboxDirs, CreatesTreeAndStopsAtFirstFailure) {
  tv4::test::TempDir tmp;
  // Not created beforehand, so the first call has to make the root as well as the tree under it.
  const fs::path root = tmp / "sandbox";
  ASSERT_TRUE(ensure_sandbox_dirs(root));
  for (const char* rel :
       {"runtimes/uv", "runtimes/node", "runtimes/mingit", "shims", "snapshots", "config", "cache"}) {
    EXPECT_TRUE(fs::is_directory(root / rel)) << rel;
  }
  EXPECT_TRUE(ensure_sandbox_dirs(root)) << "an existing tree is no error";

  // A file where "shims" belongs: the directories before it stay, the later ones are not made.
  const fs::path other = tmp / "other";
  fs::create_directories(other);
  tv4::test::write_file(other / "shims", "x");
  auto failed = ensure_sandbox_dirs(other);
  ASSERT_FALSE(failed);
  // The error has to name the path that failed, or the user could not tell which entry is in the
  // way.
  EXPECT_NE(failed.error().message().find("shims"), std::string::npos) << failed.error().message();
  // In the list above, mingit comes right before "shims" and "snapshots" right after it, so these
  // two checks fix the exact point where creation stopped.
  EXPECT_TRUE(fs::is_directory(other / "runtimes/mingit"));
  EXPECT_FALSE(fs::exists(other / "snapshots"));
}

TEST(ExecuteAction, BackupSnapshotRecordsTargets) {
  tv4::test::TempDir tmp;
  const fs::path db = tmp / "state/snapshots.db";
  ASSERT_TRUE(tv4::snapshot_store::open(db));
  tv4::test::write_file(tmp / "a.json", "{}");
  ExecContext ctx = exec_context_new(tmp / "sandbox");
  // Points HOME at the temporary directory, so "${HOME}" in the actions below can't resolve to the
  // real home of whoever runs the test.
  ctx.vars["HOME"] = tmp.path().string();
  // Both variables are passed to execute_action and updated by it: a successful backup stores its
  // snapshot id in the first, and the second must still be false after backups.
  std::optional<std::string> last;
  bool shim = false;
  const std::vector<std::string> run_targets = {(tmp / "a.json").string(), (tmp / "missing.json").string()};

  // Empty file list: the run's targets, absent files included.
  auto msg = execute_action("claude-code", {BackupSnapshot{}}, ctx, db, run_targets, last, {}, shim);
  ASSERT_TRUE(msg) << msg.error();
  ASSERT_TRUE(last);
  EXPECT_EQ(*msg, "backup_snapshot: created " + *last + " (2 files)");
  // Reads the snapshot back from the database, so the check covers what was stored and not just
  // the returned message.
  auto loaded = tv4::snapshot_store::load_snapshot(db, *last);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->files.size(), 2u);
  EXPECT_EQ(loaded->app_id, "claude-code");

  // Explicit files are resolved and duplicates kept.
  const std::string first = *last;
  // Both spellings resolve to the same file yet count as 2, whereas collect_snapshot_targets would
  // list it once.
  msg = execute_action("claude-code", {BackupSnapshot{{"${HOME}\\a.json", "${HOME}/a.json"}}}, ctx, db,
                       run_targets, last, {}, shim);
  ASSERT_TRUE(msg) << msg.error();
  // A new id is expected even though a.json has not changed since the first snapshot.
  EXPECT_NE(*last, first);
  EXPECT_EQ(*msg, "backup_snapshot: created " + *last + " (2 files)");
  EXPECT_FALSE(shim);

  // A store that cannot be opened is a config editor error and leaves the id alone.
  const std::string second = *last;
  // A regular file can't serve as a parent directory, so opening a database beneath it fails
  // whatever permissions the test runs with.
  tv4::test::write_file(tmp / "blocker", "x");
  msg = execute_action("claude-code", {BackupSnapshot{}}, ctx, tmp / "blocker/snapshots.db", run_targets,
                       last, {}, shim);
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().kind(), BlueprintError::Kind::ConfigEditor);
  // The id must still name the last snapshot that was really created, because a failed backup has
  // none of its own to offer.
  EXPECT_EQ(*last, second);
}

}  // namespace
