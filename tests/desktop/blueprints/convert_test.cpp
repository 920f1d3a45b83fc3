#include "blueprints/convert.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "digest/digest.hpp"

namespace {

using namespace tv4::blueprints;
using namespace tv4::blueprint;

const std::string kCalibration = "${SANDBOX_CONFIG}/calibrated/app/e.json";

BlueprintStep backup(std::vector<std::string> files) {
  return {BlueprintActionKind{BackupSnapshot{std::move(files)}}, ActionPhase::InstallAndEnv};
}

BlueprintStep calibration() {
  PatchSet::Object record{{"id", "e"}, {"kind", "app"}, {"version", "2.1.0"}, {"calibrated_by", "tv4-core"}};
  return {BlueprintActionKind{PatchJsonc{kCalibration, PatchSet{record}}}, ActionPhase::InstallAndEnv};
}

BlueprintStep step(BlueprintActionKind::Variant action, std::optional<ActionPhase> phase) {
  return {BlueprintActionKind{std::move(action)}, phase};
}

std::string upper_hex_digest(std::string_view text) {
  std::string d = tv4::digest::sha256_hex(text);
  for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return d;
}

const TemplateMap kTemplates = {
    {"t/rules.md", {"rules\n", ""}},
    // Stored digests are compared without regard to letter case.
    {"t/upper.md", {"upper\n", upper_hex_digest("upper\n")}},
    {"t/bad.md", {"bad\n", tv4::digest::sha256_hex("other")}},
};

// Converts the app "e" whose actions are the JSON array `actions`.
std::expected<Blueprint, std::string> convert(const std::string& actions) {
  auto raw = read_manifest_payload(R"({"apps": [{"id": "e", "actions": )" + actions + "}]}");
  EXPECT_TRUE(raw) << raw.error();
  if (!raw) return std::unexpected(raw.error());
  return convert_entry(raw->apps.at(0), kTemplates);
}

TEST(NormalizeTargetPath, RewritesOnlyTheHomeTilde) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"~/.claude/settings.json", "${SANDBOX_HOME}/.claude/settings.json"},
      {"  ~/a\\b  ", "${SANDBOX_HOME}/a\\b"},  // after "~/" the rest is kept as written
      {"~\\AppData\\Roaming\\x.json", "${SANDBOX_HOME}/AppData/Roaming/x.json"},
      {"~", "${SANDBOX_HOME}"},
      {"\t~\n", "${SANDBOX_HOME}"},
      {"~user/x", "~user/x"},
      {"~.config", "~.config"},
      {"%APPDATA%\\Code\\settings.json", "%APPDATA%\\Code\\settings.json"},
      {"%LOCALAPPDATA%/x", "%LOCALAPPDATA%/x"},
      {"${PROJECT_ROOT}/CLAUDE.md", "${PROJECT_ROOT}/CLAUDE.md"},
      {" /etc/x ", "/etc/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_target_path(c.in), c.out) << c.in;
}

TEST(BuildPatchEntries, TakesTheFirstLocationAndAppendsRemovals) {
  const std::vector<RawPatchItem> items = {
      {.pointer = "/a", .dotted_key = "ignored", .value = nlohmann::json(1)},
      {.pointer = "   ", .dotted_key = "b.c", .value = nlohmann::json(2)},  // blank pointer wins and drops it
      {.dotted_key = " b.d ", .value = nlohmann::json("x")},                // kept untrimmed
      {.path = "y.z", .remove = true},
      {.key = "k"},
      {.value = nlohmann::json(3)},  // no location at all
  };
  const std::vector<std::string> strip = {"old.key", "  ", "bare"};
  const std::vector<PatchEntryItem> expected = {
      {"/a", 1, false},      {" b.d ", "x", false},      {"y.z", nullptr, true},
      {"k", nullptr, false}, {"old.key", nullptr, true}, {"bare", nullptr, true},
  };
  EXPECT_EQ(build_patch_entries(items, strip), expected);
}

TEST(ConvertEntry, FramesEveryBlueprintAndConvertsEachActionType) {
  using List = PatchSet::List;
  struct Case {
    const char* what;
    std::string actions;
    std::vector<BlueprintStep> expected;
  } cases[] = {
      {"no actions", "[]", {backup({kCalibration}), calibration()}},
      {"backups merge with written files at their first mention",
       R"([{"type": "backup_snapshot", "phase": "bind_api_credentials", "paths": ["~/a.json", "/b"],
            "files": ["~/a.json"]},
           {"type": "backup_snapshot", "files": ["/b", "/c"]},
           {"type": "patch_jsonc", "path": "~/a.json", "patches": []}])",
       {backup({"${SANDBOX_HOME}/a.json", "/b", "/c", kCalibration}),
        step(PatchJsonc{"${SANDBOX_HOME}/a.json", PatchSet{List{}}}, std::nullopt), calibration()}},
      {"archive downloads write a package marker",
       R"([{"type": "download_asset", "url": "https://example.com/a.tgz", "target_path": "~/tools/node/",
            "archive_format": "tar.gz", "sha256": "ab"},
           {"type": "download_asset", "url": "https://example.com/b.zip", "dest": "/opt/b", "target_path": "/x",
            "archive_format": "zip", "editor_cli": "ignored", "phase": "bind_api_credentials"},
           {"type": "download_asset", "url": "https://example.com/c.exe", "target_path": "~/tools/c/",
            "archive_format": "exe"},
           {"type": "download_asset", "url": "https://example.com/d", "dest": "~/d", "archive_format": "7z"}])",
       {backup({"${SANDBOX_HOME}/tools/node/.tv4-package.marker", "/opt/b/.tv4-package.marker",
                "${SANDBOX_HOME}/tools/c/", "${SANDBOX_HOME}/d", kCalibration}),
        step(DownloadAsset{"https://example.com/a.tgz", "${SANDBOX_HOME}/tools/node/.tv4-package.marker",
                           "ab"},
             ActionPhase::InstallAndEnv),
        step(DownloadAsset{"https://example.com/b.zip", "/opt/b/.tv4-package.marker"},
             ActionPhase::BindApiCredentials),
        step(DownloadAsset{"https://example.com/c.exe", "${SANDBOX_HOME}/tools/c/"},
             ActionPhase::InstallAndEnv),
        step(DownloadAsset{"https://example.com/d", "${SANDBOX_HOME}/d"}, ActionPhase::InstallAndEnv),
        calibration()}},
      {"store downloads touch no file of ours",
       R"([{"type": "download_asset", "winget_id": "Vendor.Tool", "archive_format": "zip"},
           {"type": "download_asset", "vscode_extension_id": "x.y", "editor_cli": "code", "target_path": "~/e",
            "sha256": "cd"}])",
       {backup({kCalibration}),
        step(DownloadAsset{"", "", std::nullopt, "Vendor.Tool"}, ActionPhase::InstallAndEnv),
        step(DownloadAsset{"", "${SANDBOX_HOME}/e", "cd", std::nullopt, std::nullopt, "x.y", "code"},
             ActionPhase::InstallAndEnv),
        calibration()}},
      {"phases: defaulted for installs, kept absent for writes",
       R"([{"type": "ensure_runtime", "runtime": "uv", "min_version": "0.4"},
           {"type": "install_npm_package", "package": "p", "version": "1.2.3", "global": true, "shim_name": "p",
            "phase": "bind_api_credentials"},
           {"type": "patch_toml", "path": "~/.codex/config.toml", "phase": "install_and_env",
            "patches": [{"dotted_key": "a.b", "value": 1}], "strip_keys": ["c"]},
           {"type": "patch_yaml", "path": "/y.yaml", "patches": [{"path": "a.b", "value": true}]}])",
       {backup({"${SANDBOX_HOME}/.codex/config.toml", "/y.yaml", kCalibration}),
        step(EnsureRuntime{tv4::runtime::RuntimeKind::Uv, "0.4"}, ActionPhase::InstallAndEnv),
        step(InstallNpmPackage{"p", "1.2.3", true, "p"}, ActionPhase::BindApiCredentials),
        step(PatchToml{"${SANDBOX_HOME}/.codex/config.toml",
                       PatchSet{List{{"a.b", 1, false}, {"c", nullptr, true}}}},
             ActionPhase::InstallAndEnv),
        step(PatchYaml{"/y.yaml", PatchSet{List{{"a.b", true, false}}}}, std::nullopt), calibration()}},
      {"sync_portable_bin becomes a patch of its record",
       R"([{"type": "sync_portable_bin"},
           {"type": "sync_portable_bin", "binaries": ["uv", "uvx"]},
           {"type": "sync_portable_bin", "binary_name": "aider", "target_dir": "~\\bin\\", "dest_dir": "/no",
            "source_path": "sandbox_node", "phase": "bind_api_credentials"},
           {"type": "sync_portable_bin", "binaries": [], "binary_name": "x", "dest_dir": "/opt/x//"}])",
       {backup({"${SANDBOX_HOME}/.tv4/bin/.tv4-portable-bins.json",
                "${SANDBOX_HOME}/bin/.tv4-portable-bins.json", "/opt/x/.tv4-portable-bins.json",
                kCalibration}),
        step(PatchJsonc{"${SANDBOX_HOME}/.tv4/bin/.tv4-portable-bins.json",
                        PatchSet{
                            PatchSet::Object{{"binaries", {"uv", "uvx"}}, {"source_path", "sandbox_uv"}}}},
             ActionPhase::InstallAndEnv),
        step(PatchJsonc{"${SANDBOX_HOME}/bin/.tv4-portable-bins.json",
                        PatchSet{PatchSet::Object{{"binaries", {"aider"}}, {"source_path", "sandbox_node"}}}},
             ActionPhase::BindApiCredentials),
        step(PatchJsonc{"/opt/x/.tv4-portable-bins.json",
                        PatchSet{PatchSet::Object{{"binaries", {"x"}}, {"source_path", "sandbox_uv"}}}},
             ActionPhase::InstallAndEnv),
        calibration()}},
      {"templates: inline content first, signed file second, empty last",
       R"([{"type": "write_template_file", "path": "${PROJECT_ROOT}/A.md", "content": "inline",
            "template_rel": "t/none.md", "mode": "merge_section", "section_id": "s"},
           {"type": "write_template_file", "path": "~/B.md", "template_rel": "t/rules.md",
            "mode": "create_if_missing"},
           {"type": "write_template_file", "path": "~/C.md", "template_rel": "t/upper.md",
            "phase": "bind_api_credentials"},
           {"type": "write_template_file", "path": "~/D.md"}])",
       {backup({"${PROJECT_ROOT}/A.md", "${SANDBOX_HOME}/B.md", "${SANDBOX_HOME}/C.md",
                "${SANDBOX_HOME}/D.md", kCalibration}),
        step(WriteTemplateFile{"${PROJECT_ROOT}/A.md", "inline", "merge_section", "s"}, std::nullopt),
        step(WriteTemplateFile{"${SANDBOX_HOME}/B.md", "rules\n", "overwrite", "e"}, std::nullopt),
        step(WriteTemplateFile{"${SANDBOX_HOME}/C.md", "upper\n", "overwrite", "e"},
             ActionPhase::BindApiCredentials),
        step(WriteTemplateFile{"${SANDBOX_HOME}/D.md", "", "overwrite", "e"}, std::nullopt), calibration()}},
      {"incomplete and unknown actions are dropped",
       R"([{"type": "ensure_runtime"}, {"type": "install_npm_package", "shim_name": "a/b"},
           {"type": "download_asset", "url": "https://example.com/x"}, {"type": "download_asset", "dest": "/x"},
           {"type": "patch_jsonc"}, {"type": "write_template_file", "template_rel": "t/none.md"},
           {"type": "Patch_Jsonc", "path": "/p"}, {"type": "run_script", "path": "/p"}])",
       {backup({kCalibration}), calibration()}},
  };
  for (const auto& c : cases) {
    auto bp = convert(c.actions);
    ASSERT_TRUE(bp) << c.what << ": " << bp.error();
    ASSERT_EQ(bp->actions.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(bp->actions[i].action.to_json(), c.expected[i].action.to_json()) << c.what << ", step " << i;
      EXPECT_EQ(bp->actions[i].phase, c.expected[i].phase) << c.what << ", step " << i;
    }
  }
}

TEST(ConvertEntry, FailsTheCatalogueOnlyForShimsAndTemplates) {
  struct Case {
    std::string actions;
    std::string error;
  } cases[] = {
      {R"([{"type": "install_npm_package", "package": "p", "shim_name": "bin/p"}])",
       "blueprint 'e': invalid shim name 'bin/p'"},
      {R"([{"type": "install_npm_package", "package": "p", "shim_name": ".."}])",
       "blueprint 'e': invalid shim name '..'"},
      {R"([{"type": "write_template_file", "path": "/x", "template_rel": "t/none.md"}])",
       "blueprint 'e' references missing template 't/none.md'"},
      {R"([{"type": "write_template_file", "path": "/x", "template_rel": "T/rules.md"}])",
       "blueprint 'e' references missing template 'T/rules.md'"},
      {R"([{"type": "write_template_file", "path": "/x", "template_rel": "t/bad.md"}])",
       "template 't/bad.md' sha256 mismatch in signed manifest"},
  };
  for (const auto& c : cases) {
    auto bp = convert(c.actions);
    ASSERT_FALSE(bp) << c.actions;
    EXPECT_EQ(bp.error(), c.error);
  }
}

TEST(ConvertEntry, CopiesTheEntryAndCarriesPhasesIntoTheExecutorsList) {
  auto raw = read_manifest_payload(R"({"presets": [{"id": "p1", "kind": "preset", "version": "9",
      "title": {"en": "P"}, "summary": "s", "supported_os": ["macos"], "depends_on": ["a"],
      "conflicts_with": ["b"], "actions": [
        {"type": "patch_jsonc", "path": "/k.json", "patches": [{"pointer": "/env/ANTHROPIC_API_KEY", "value": "v"}]},
        {"type": "patch_jsonc", "path": "/b.json", "phase": "bind_api_credentials",
         "patches": [{"pointer": "/theme", "value": "dark"}]},
        {"type": "patch_jsonc", "path": "/i.json", "patches": [{"pointer": "/theme", "value": "dark"}]}]}]})");
  ASSERT_TRUE(raw) << raw.error();
  auto bp = convert_entry(raw->presets.at(0), {});
  ASSERT_TRUE(bp) << bp.error();
  EXPECT_EQ(bp->id, "p1");
  EXPECT_EQ(bp->kind, "preset");
  EXPECT_EQ(bp->version, "9");
  EXPECT_EQ(bp->title, nlohmann::json({{"en", "P"}}));
  EXPECT_EQ(bp->summary, nlohmann::json("s"));
  EXPECT_EQ(bp->supported_os, std::vector<std::string>{"macos"});
  EXPECT_EQ(bp->depends_on, std::vector<std::string>{"a"});
  EXPECT_EQ(bp->conflicts_with, std::vector<std::string>{"b"});
  // The calibration record is filed under the entry's own kind.
  const auto& last = std::get<PatchJsonc>(bp->actions.back().action.action);
  EXPECT_EQ(last.path, "${SANDBOX_CONFIG}/calibrated/preset/p1.json");
  EXPECT_EQ(std::get<PatchSet::Object>(last.patches.entries).at("version"), "9");

  // A patch without phase is placed by its content; a stated phase holds.
  const PartitionedActions parts = partition_actions(bp->action_list());
  std::vector<std::string> bind;
  for (const auto& a : parts.bind) bind.push_back(std::get<PatchJsonc>(a.action).path);
  EXPECT_EQ(bind, (std::vector<std::string>{"/k.json", "/b.json"}));
  ASSERT_EQ(parts.install.size(), 3u);
  EXPECT_EQ(std::get<PatchJsonc>(parts.install[1].action).path, "/i.json");
}

}  // namespace
