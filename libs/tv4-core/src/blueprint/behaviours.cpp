#include "blueprint/behaviours.hpp"

#include <fmt/format.h>

#include "runtime/error.hpp"

namespace tv4::blueprint {

namespace {

// Behaviours that this build does not carry yet fail plainly instead of pretending success.
ActionResult not_available(std::string_view type) {
  return std::unexpected(BlueprintError(
      runtime::RuntimeError::message_only(fmt::format("{}: this action is not available in this build", type))));
}

}  // namespace

ActionResult run_backup_snapshot(const BackupSnapshot&, ActionRun&) { return not_available("backup_snapshot"); }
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
