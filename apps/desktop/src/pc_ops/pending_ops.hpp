#pragma once

// The seams through which both runners reach the operations' work, with the
// locks and inputs that work gets; tests replace entries of the table.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "pc_ops/outcome.hpp"
#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {

// The core lock's handle.
using CoreHandle = std::shared_ptr<app::Locked<app_state::CoreContext>>;

// Which runner asks; a few texts differ between the two.
enum class OpForm { Plain, Streamed };

// inspect_pc_health, on the blocking pool; `snapshot` is the state copy taken
// after host-tool detection.
PcOpOutcome pending_inspect_pc_health(const state::DesktopState& snapshot, std::string_view lang,
                                      const ProgressFn& progress);

// clean_pc_cache, on the blocking pool; `core` is only tried (never waited
// for) around the sweep of the application's own tmp.
PcOpOutcome pending_clean_pc_cache(const std::filesystem::path& data_dir, std::string_view lang,
                                   const ProgressFn& progress, const CoreHandle& core);

// manage_mcp_servers, on the blocking pool; the caller holds the core lock,
// then the state lock, and saves the state afterwards.
PcOpOutcome pending_manage_mcp_servers(app_state::CoreContext& core, state::DesktopState& state,
                                       const nlohmann::json& params, std::string_view lang,
                                       const ProgressFn& progress);

// heal_network_proxy, on the blocking pool (legacy scan under the core lock,
// doctor row and save under the state lock, then the cloud probe unless in
// relay text mode); it takes its own locks.
PcOpOutcome pending_heal_network_proxy(const app_state::AppState& state, std::string_view op_id,
                                       std::string_view lang, bool relay_text_mode, OpForm form,
                                       const ProgressFn& progress);

// switch_provider_profile ("sync_all" or "import_legacy"), on the blocking
// pool; it takes its own locks and saves. The streamed runner sends the
// closing snapshot/log/apply frames from the outcome it returns.
PcOpOutcome pending_switch_provider_profile(const app_state::AppState& state, std::string_view op_id,
                                            const nlohmann::json& params, std::string_view lang, OpForm form);

// The upgrade-and-optimize run of one tool, on the blocking pool; the caller
// holds the registry slot and the core lock and records a restore point the
// outcome names.
PcOpOutcome pending_run_optimizer(app_state::CoreContext& core, const std::string& tool_id,
                                  const std::string& mode, std::string_view lang, const ProgressFn& progress);

// What the runners call. Each entry starts as the function above; tests put
// their own work here to reach the runners' failure and progress paths.
struct PendingOps {
  std::function<PcOpOutcome(const state::DesktopState&, std::string_view, const ProgressFn&)>
      inspect_pc_health = pending_inspect_pc_health;
  std::function<PcOpOutcome(const std::filesystem::path&, std::string_view, const ProgressFn&,
                            const CoreHandle&)>
      clean_pc_cache = pending_clean_pc_cache;
  std::function<PcOpOutcome(app_state::CoreContext&, state::DesktopState&, const nlohmann::json&,
                            std::string_view, const ProgressFn&)>
      manage_mcp_servers = pending_manage_mcp_servers;
  std::function<PcOpOutcome(const app_state::AppState&, std::string_view, std::string_view, bool, OpForm,
                            const ProgressFn&)>
      heal_network_proxy = pending_heal_network_proxy;
  std::function<PcOpOutcome(const app_state::AppState&, std::string_view, const nlohmann::json&,
                            std::string_view, OpForm)>
      switch_provider_profile = pending_switch_provider_profile;
  std::function<PcOpOutcome(app_state::CoreContext&, const std::string&, const std::string&, std::string_view,
                            const ProgressFn&)>
      run_optimizer = pending_run_optimizer;
  // Where the proxy repair's cloud probe goes; empty: the built-in address.
  std::string cloud_probe_url;
};
PendingOps& pending_ops();

}  // namespace tv4::pc_ops
