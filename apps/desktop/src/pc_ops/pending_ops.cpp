/*
 * Connects the runners to the operations' real work and owns the process-wide table they call
 * through. Five of the functions pass their arguments straight on, one of them also choosing the
 * probe address; the optimizer one translates between two sets of types, events on the way out and
 * the outcome on the way back. No function here takes a lock itself.
 */
#include "pc_ops/pending_ops.hpp"

#include "i18n/text.hpp"
#include "pc_ops/announce.hpp"
#include "pc_ops/cache_cleanup.hpp"
#include "pc_ops/health.hpp"
#include "pc_ops/mcp.hpp"
#include "pc_ops/proxy_repair.hpp"
#include "tool_optimizer/run.hpp"

namespace tv4::pc_ops {

PcOpOutcome pending_inspect_pc_health(const state::DesktopState& snapshot, std::string_view lang,
                                      const ProgressFn& progress) {
  return inspect_pc_health_streamed(snapshot, lang, progress);
}

PcOpOutcome pending_clean_pc_cache(const std::filesystem::path& data_dir, std::string_view lang,
                                   const ProgressFn& progress, const CoreHandle& core) {
  return clean_pc_cache_streamed(data_dir, lang, progress, core);
}

PcOpOutcome pending_manage_mcp_servers(app_state::CoreContext& core, state::DesktopState& state,
                                       const nlohmann::json& params, std::string_view lang,
                                       const ProgressFn& progress) {
  return manage_mcp_servers(core, state, params, lang, progress);
}

PcOpOutcome pending_heal_network_proxy(const app_state::AppState& state, std::string_view op_id,
                                       std::string_view lang, bool relay_text_mode, OpForm form,
                                       const ProgressFn& progress) {
  // The address is looked up at each call, so one placed in the table later applies from the next
  // repair on.
  const std::string& url = pending_ops().cloud_probe_url;
  return heal_network_proxy(state, op_id, lang, relay_text_mode, form, progress,
                            url.empty() ? cloud_probe_url() : url);
}

PcOpOutcome pending_switch_provider_profile(const app_state::AppState& state, std::string_view op_id,
                                            const nlohmann::json& params, std::string_view lang,
                                            OpForm form) {
  return switch_provider_profile(state, op_id, params, lang, form);
}

PcOpOutcome pending_run_optimizer(app_state::CoreContext& core, const std::string& tool_id,
                                  const std::string& mode, std::string_view lang,
                                  const ProgressFn& progress) {
  using tool_optimizer::ProgressEvent;
  // The event arrives by value, so its strings can be moved into the new event. The lambda refers
  // to the caller's progress function and is used just for the length of the run.
  auto forward = [&progress](ProgressEvent e) {
    switch (e.kind) {
      case ProgressEvent::Kind::Step:
        progress({OpProgressEvent::Step{std::move(e.first), std::move(e.second), std::move(e.third)}});
        break;
      case ProgressEvent::Kind::Log:
        progress({OpProgressEvent::Log{std::move(e.first), std::move(e.second)}});
        break;
      case ProgressEvent::Kind::Metric:
        progress({OpProgressEvent::Metric{std::move(e.first), std::move(e.second), std::move(e.third)}});
        break;
    }
  };
  tool_optimizer::RunOutcome run = tool_optimizer::run_optimizer_with(core, tool_id, mode, lang, forward, {});
  // The two outcome types are distinct, so the fields are carried over one by one; a field added
  // to both must be added here too. The strings are moved out, so run is spent afterwards.
  PcOpOutcome out;
  out.ok = run.ok;
  out.op_id = std::move(run.op_id);
  out.title = std::move(run.title);
  out.summary = std::move(run.summary);
  out.details = std::move(run.details);
  out.snapshot_id = std::move(run.snapshot_id);
  return out;
}

PendingOps& pending_ops() {
  // Built on the first call, which the language makes thread-safe. Later writes to the entries
  // have no lock, so replace them before any runner is reading the table.
  static PendingOps ops;
  return ops;
}

}  // namespace tv4::pc_ops
