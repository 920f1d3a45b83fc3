#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/actions.hpp"
#include "blueprint/error.hpp"
#include "blueprint/executor.hpp"

namespace tv4::blueprint {

// Everything one action of a run may read or hand back.
struct ActionRun {
  std::string_view app_id;
  const BlueprintActionKind& action;  // the whole action, credential flag included
  const ExecContext& context;
  const std::filesystem::path& snapshot_db;
  const std::vector<std::string>& run_targets;
  std::optional<std::string>& last_snapshot_id;
  const ProgressSink& progress;
  bool& shim_written;
};

using ActionResult = std::expected<std::string, BlueprintError>;

// One function per action type; execute_action picks the one for the action.
ActionResult run_backup_snapshot(const BackupSnapshot& action, ActionRun& run);
ActionResult run_ensure_runtime(const EnsureRuntime& action, ActionRun& run);
ActionResult run_install_npm_package(const InstallNpmPackage& action, ActionRun& run);
ActionResult run_download_asset(const DownloadAsset& action, ActionRun& run);
ActionResult run_sync_portable_bin(const SyncPortableBin& action, ActionRun& run);
ActionResult run_patch_jsonc(const PatchJsonc& action, ActionRun& run);
ActionResult run_patch_toml(const PatchToml& action, ActionRun& run);
ActionResult run_patch_yaml(const PatchYaml& action, ActionRun& run);
ActionResult run_write_template_file(const WriteTemplateFile& action, ActionRun& run);

// The text of a merge_section template write: the section between its
// markers replaced, or added at the end.
std::string merge_template_section(std::string_view old_text, std::string_view section_id,
                                   std::string_view content);

}  // namespace tv4::blueprint
