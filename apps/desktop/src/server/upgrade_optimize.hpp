#pragma once
// POST /api/tools/upgrade-optimize/stream and GET /api/tools/optimizer-runs.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/message.hpp"
#include "pc_ops/optimizer_slot.hpp"
#include "tool_optimizer/run.hpp"

namespace tv4::server {

struct UpgradeOptimizeToolPayload {
  std::string tool_id;
  std::string mode = "upgrade_and_optimize";
  std::string lang = "zh";
};

http::Response upgrade_optimize_stream(app_state::AppState state, const http::Request& req);
http::Response optimizer_runs(const app_state::AppState& state);

// Owns one run: init, the job on the blocking pool, the slot's release, the
// restore-point record, then done with the outcome, a fresh audit and the state.
http::Task<void> upgrade_optimize_task(pc_ops::OptimizerSlot slot, UpgradeOptimizeToolPayload payload,
                                       app_state::AppState state, http::BodySender frames);

nlohmann::json upgrade_optimize_init_frame(std::string_view tool_id, std::string_view lang);

// The run the job performs under the core lock; tests put a fake here.
using OptimizerRun =
    std::function<tool_optimizer::RunOutcome(app_state::CoreContext&, const UpgradeOptimizeToolPayload&,
                                             http::BodySender, std::chrono::steady_clock::time_point)>;
void set_optimizer_run(OptimizerRun run);

}  // namespace tv4::server
