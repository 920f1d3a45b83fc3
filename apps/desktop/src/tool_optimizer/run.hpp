#pragma once
// The upgrade-and-optimize run: detect the tools, take one restore point of
// their configuration files, upgrade them, tune them, and report it all as
// progress events and one outcome. Plain and streamed forms differ only in
// the progress callback.
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "http/channel.hpp"
#include "tool_optimizer/upgrade.hpp"

namespace tv4::tool_optimizer {

inline constexpr std::string_view kOptimizerOpId = "upgrade_optimize_tool";

// The result of a run, in the shape of a PC-operation outcome.
struct RunOutcome {
  bool ok = false;
  std::string op_id{kOptimizerOpId};
  std::string title;
  std::string summary;
  std::vector<std::string> details;
  std::optional<std::string> snapshot_id;

  bool operator==(const RunOutcome&) const = default;
};

// Members in ascending key order, snapshot_id only when present.
nlohmann::json outcome_value(const RunOutcome& outcome);

// Runs on the caller's thread; the caller holds the core lock for its whole length.
RunOutcome run_optimizer(app_state::CoreContext& core, std::string_view tool_id, std::string_view mode,
                         std::string_view lang, const UpgradeLimits& limits = {});
// The one body of both forms.
RunOutcome run_optimizer_with(app_state::CoreContext& core, std::string_view tool_id, std::string_view mode,
                              std::string_view lang, const ProgressFn& progress, const UpgradeLimits& limits);

bool tool_present(const OptimizerTool& tool, const std::filesystem::path& home);
std::optional<ProgressEvent> context_window_metric(std::string_view lang, bool raised,
                                                   std::optional<std::uint64_t> previous_window);

}  // namespace tv4::tool_optimizer
