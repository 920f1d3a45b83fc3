#include "blueprint/behaviours.hpp"

#include <fmt/format.h>

#include "blueprint/snapshot.hpp"
#include "runtime/error.hpp"

namespace tv4::blueprint {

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

}  // namespace tv4::blueprint
