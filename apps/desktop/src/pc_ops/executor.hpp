#pragma once

// The catalogue of the ten built-in operations as POST /api/ops/execute runs
// them to completion, and the pieces the streamed runner shares with it.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/app_state.hpp"
#include "blueprints/install.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "pc_ops/outcome.hpp"
#include "usage_report/report.hpp"

namespace tv4::pc_ops {

struct ExecutePcOpPayload {
  std::string op_id;
  nlohmann::json params;  // null when absent
  std::string lang;
};

// The ids both runners accept, in dispatch order.
inline constexpr std::string_view kCatalogueOps[] = {
    "inspect_pc_health",      "clean_pc_cache",        "heal_network_proxy", "install_ai_app",
    "connect_claude_desktop", "configure_ai_app",      "manage_mcp_servers", "switch_provider_profile",
    "scan_ai_usage_report",   "upgrade_optimize_tool",
};
bool is_catalogue_op(std::string_view op_id);
// Why an operation is not offered on this system (it serves an app that is
// not made for it); none when it is.
std::optional<std::string> op_unavailable_here(std::string_view op_id);

// A string member of the params object, else `fallback`.
std::string param_text(const nlohmann::json& params, std::string_view key, std::string_view fallback);
std::optional<std::string> param_text(const nlohmann::json& params, std::string_view key);

// Runs `fn` on the blocking pool; the text of its failure when it threw.
http::Task<std::optional<std::string>> run_job(std::function<void()> fn);

// The plain executor: the outcome with the state taken after it, or a reply
// that ends the request (403, 400, 409, 500); the route checks the request first.
using ExecuteResult = std::expected<std::pair<PcOpOutcome, state::DesktopState>, http::Response>;
http::Task<ExecuteResult> execute_pc_op(app_state::AppState state, ExecutePcOpPayload payload);

// The blocking-pool job of install_ai_app: the pipeline under the core lock.
blueprints::RunResult install_app_job(const std::shared_ptr<app::Locked<app_state::CoreContext>>& core,
                                      const std::string& app_id);

// scan_ai_usage_report: 7..90 days from `days`, else 30.
std::uint32_t usage_days(const nlohmann::json& params);
PcOpOutcome usage_report_outcome(const nlohmann::json& params, std::string_view lang);
PcOpOutcome usage_outcome_of(const usage_report::UsageReport& report, std::uint32_t days,
                             std::string_view lang);

// connect_claude_desktop: changes nothing; "Windows only" once a relay base
// and key are saved, else "Relay key needed". Blocking (reads the vault).
PcOpOutcome connect_claude_desktop(const app_state::AppState& state, std::string_view op_id,
                                   std::string_view lang);

// The restore point an upgrade run reports, at the head of the list.
void record_run_snapshot(state::DesktopState& s, const PcOpOutcome& outcome);

}  // namespace tv4::pc_ops
