#include "blueprint/behaviours.hpp"

#include <fmt/format.h>

#include "blueprint/snapshot.hpp"
#include "runtime/error.hpp"

namespace tv4::blueprint {

namespace {

// Behaviours that this build does not carry yet fail plainly instead of pretending success.
ActionResult not_available(std::string_view type) {
  return std::unexpected(BlueprintError(runtime::RuntimeError::message_only(
      fmt::format("{}: this action is not available in this build", type))));
}

}  // namespace

ActionResult run_backup_snapshot(const BackupSnapshot& action, ActionRun& run) {
  std::vector<std::filesystem::path> targets;
  if (action.files.empty()) {
    targets.assign(run.run_targets.begin(), run.run_targets.end());
  } else {
    for (const auto& file : action.files) targets.emplace_back(resolve_target_path(file, run.context.vars));
  }
  auto id = create_snapshot(run.snapshot_db, run.app_id, targets);
  if (!id) return std::unexpected(BlueprintError(id.error()));
  run.last_snapshot_id = *id;
  return fmt::format("backup_snapshot: created {} ({} files)", *id, targets.size());
}
ActionResult run_ensure_runtime(const EnsureRuntime&, ActionRun&) { return not_available("ensure_runtime"); }
ActionResult run_install_npm_package(const InstallNpmPackage&, ActionRun&) {
  return not_available("install_npm_package");
}
ActionResult run_download_asset(const DownloadAsset&, ActionRun&) { return not_available("download_asset"); }
ActionResult run_sync_portable_bin(const SyncPortableBin&, ActionRun&) {
  return not_available("sync_portable_bin");
}
ActionResult run_patch_jsonc(const PatchJsonc&, ActionRun&) { return not_available("patch_jsonc"); }
ActionResult run_patch_toml(const PatchToml&, ActionRun&) { return not_available("patch_toml"); }
ActionResult run_patch_yaml(const PatchYaml&, ActionRun&) { return not_available("patch_yaml"); }
ActionResult run_write_template_file(const WriteTemplateFile&, ActionRun&) {
  return not_available("write_template_file");
}

}  // namespace tv4::blueprint
