#pragma once

// The install and preset runs: one catalogue entry executed against the local
// gateway, behind a restore point, with every step handed to a sink.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "blueprint/actions.hpp"
#include "blueprint/executor.hpp"
#include "blueprints/convert.hpp"
#include "own_endpoint/tool_env.hpp"
#include "state/desktop_state.hpp"

namespace tv4::blueprints {

struct BlueprintRunOutcome {
  std::string snapshot_id;
  std::string fingerprint;
  std::string summary;
  std::vector<std::string> target_files;
  bool bind_skipped = false;
  bool api_bound = true;
  // False when an installer step was left out because it runs only on
  // Windows: the configuration is written, the program is not installed.
  bool program_installed = true;
  // What the user still has to do, in English; each also ends the summary.
  std::vector<std::string> notes;
};

using RunResult = std::expected<BlueprintRunOutcome, std::string>;

// One step event of a run.
struct PlanStep {
  std::string step_id;
  std::string status;  // "running", "done", "error" or "skipped"
  std::string action;
  std::string detail;
  std::optional<std::string> log_line;

  bool operator==(const PlanStep&) const = default;
};

using Vars = std::map<std::string, std::string>;

// Where a run's steps go: its own reports, and one progress callback per
// action for the executor. An empty report function drops the reports.
struct StepSink {
  std::function<void(const PlanStep&)> report;
  std::function<blueprint::ProgressSink(const std::string& step_id, const std::string& action)> progress;
  // The verify-health step; empty: `verify_health_step` with `report`.
  std::function<void(const blueprint::ExecContext&, bool, std::vector<std::string>&)> verify_health;
};

// The sink of the plain install and preset apply: nothing leaves the run.
StepSink discarding_sink();
// The running step of one progress line, dropped.
void discard_running_step(const std::string& step_id, const std::string& action, const std::string& line);

// The run's placeholder map; creates the home, application-data, project,
// config and shims directories on the way, ignoring failures.
Vars expand_target_path(const app_state::CoreContext& core, const std::string& anthropic_base,
                        const std::string& openai_base, const std::string& key);

struct EnvDefinition {
  std::string name;
  std::string value;
  std::uint8_t source_kind = 0;
  bool inactive = false;
};
std::vector<EnvDefinition> tool_env_definitions(const own_endpoint::ToolEnv& env);
std::optional<std::string> find_no_proxy(const own_endpoint::ToolEnv& env);
std::optional<std::string> first_own_endpoint(std::string_view tool_id, const own_endpoint::ToolEnv& env,
                                              std::uint16_t gateway_port);

// The distinct targets of the file-writing actions, in action order.
std::vector<std::string> collect_target_paths(const blueprint::ActionList& actions, const Vars& vars);
// SHA-256 over the seed and, for each readable path, "\n", the path, ":" and its bytes.
std::string config_fingerprint(std::string_view seed, const std::vector<std::string>& paths);

// Puts the shims directory on PATH when the run wrote a command shim; never fails the run.
void verify_health_step(const blueprint::ExecContext& ctx, bool shim_written, std::vector<std::string>& log,
                        const std::function<void(const PlanStep&)>& report);

// Runs one catalogue entry against the local gateway; the caller holds the core lock.
RunResult run_blueprint(app_state::CoreContext& core, const Blueprint& bp, const StepSink& sink);

RunResult install_app_blueprint(app_state::CoreContext& core, const std::string& app_id);
RunResult apply_preset(app_state::CoreContext& core, const std::string& preset_id);
// The app install with its steps handed to `sink`; the caller holds the core lock.
RunResult install_app_blueprint(app_state::CoreContext& core, const std::string& app_id,
                                const StepSink& sink);

void record_install(state::DesktopState& s, const std::string& app_id, const BlueprintRunOutcome& outcome);
void record_preset_apply(state::DesktopState& s, const std::string& preset_id,
                         const BlueprintRunOutcome& outcome);

}  // namespace tv4::blueprints
