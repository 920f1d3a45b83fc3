#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blueprint/actions.hpp"
#include "blueprint/error.hpp"
#include "fsio/io_error.hpp"

namespace tv4::blueprint {

using ActionList = std::vector<BlueprintActionKind>;

// Receives one progress line at a time, on the executor's thread.
using ProgressSink = std::function<void(const std::string& line)>;

// Creates a directory and its parents (mode 0777 before the umask); an existing
// directory is no error.
std::expected<void, fsio::IoError> make_dir_all(const std::filesystem::path& dir);

// Creates the sandbox tree, stopping at the first directory that cannot be made.
std::expected<void, fsio::IoError> ensure_sandbox_dirs(const std::filesystem::path& sandbox_root);

struct PartitionedActions {
  ActionList install;
  ActionList bind;
};

// Splits a blueprint into its install phase and its credential-binding phase,
// keeping the catalogue's order in both.
PartitionedActions partition_actions(const ActionList& actions);

bool touches_credentials(const BlueprintActionKind& action);

struct SplitPatch {
  std::optional<BlueprintActionKind> install;
  std::optional<BlueprintActionKind> bind;
};

// Divides a patch action's entries between the two phases; a half without
// entries is not created. Other actions come back whole as the install half.
SplitPatch split_patch_action(const BlueprintActionKind& action);

// True when a patch entry belongs to the credential-binding phase. `value` is
// null when the entry has none.
bool classify_patch_entry(std::string_view key, const nlohmann::json* value);

// Placeholders expanded, then every backslash turned into a slash.
std::string resolve_target_path(std::string_view path, const std::map<std::string, std::string>& vars);

// The files a run may change, resolved and without repeats, in action order.
std::vector<std::string> collect_snapshot_targets(const ActionList& actions,
                                                  const std::map<std::string, std::string>& vars);

PlanStep plan_step(const BlueprintActionKind& action, const std::map<std::string, std::string>& vars);
RunningStep running_step(std::string step, std::string action, std::string line);

// Runs one action and returns its one-line summary. The context is never changed.
std::expected<std::string, BlueprintError> execute_action(
    std::string_view app_id, const BlueprintActionKind& action, const ExecContext& context,
    const std::filesystem::path& snapshot_db, const std::vector<std::string>& run_targets,
    std::optional<std::string>& last_snapshot_id, const ProgressSink& progress, bool& shim_written);

}  // namespace tv4::blueprint
