#include "server/upgrade_optimize.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <mutex>

#include "i18n/text.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "pc_ops/optimizer_stream.hpp"
#include "pc_ops/stream.hpp"
#include "relay_doctor/model.hpp"
#include "server/events.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/state_endpoint.hpp"
#include "state/persistence.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"
#include "tool_optimizer/audit.hpp"

namespace tv4::server {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct StepLabel {
  const char* id;
  i18n::Text label;
};

constexpr StepLabel kSteps[] = {
    {"detect",
     {"探测当前版本与受限配置项", "Probe version & throttled config defaults",
      "Проверка версии и ограничений"}},
    {"snapshot",
     {"创建 1 秒 SHA-256 还原点", "Create 1-second SHA-256 restore point", "Создание снимка SHA-256"}},
    {"upgrade",
     {"升级至官方最新版本", "Upgrade to latest official release", "Обновление до последней версии"}},
    {"optimize",
     {"按工具无损写入配置优化", "Apply each tool's config fixes losslessly",
      "Применение настроек инструмента"}},
};

std::mutex& run_mutex() {
  static std::mutex m;
  return m;
}

OptimizerRun& run_slot() {
  static OptimizerRun run;
  return run;
}

OptimizerRun current_run() {
  std::lock_guard lock(run_mutex());
  if (run_slot()) return run_slot();
  return [](app_state::CoreContext& core, const UpgradeOptimizeToolPayload& p, http::BodySender frames,
            Clock::time_point started) {
    return pc_ops::run_optimizer_streamed(core, p.tool_id, p.mode, p.lang, std::move(frames), started);
  };
}

}  // namespace

void set_optimizer_run(OptimizerRun run) {
  std::lock_guard lock(run_mutex());
  run_slot() = std::move(run);
}

json upgrade_optimize_init_frame(std::string_view tool_id, std::string_view lang) {
  json steps = json::array();
  for (const auto& s : kSteps)
    steps.push_back(json{{"id", s.id}, {"label", s.label.pick(lang)}, {"status", "pending"}});
  return json{{"op_id", tool_optimizer::kOptimizerOpId},
              {"category", "config"},
              {"title", i18n::pick_lang_text(lang, "升级本机 AI 工具并优化配置",
                                             "Upgrading & optimizing AI tool config",
                                             "Обновление и оптимизация ИИ-инструмента")},
              {"target_files", json::array({tool_optimizer::tool_config_path("~", tool_id).display_path})},
              {"steps", std::move(steps)}};
}

http::Task<void> upgrade_optimize_task(pc_ops::OptimizerSlot slot, UpgradeOptimizeToolPayload payload,
                                       app_state::AppState state, http::BodySender frames) {
  const auto started = Clock::now();
  std::optional<pc_ops::OptimizerSlot> held(std::move(slot));
  http::send_sse_event(frames, "init", upgrade_optimize_init_frame(payload.tool_id, payload.lang));

  tool_optimizer::RunOutcome outcome;
  std::optional<std::string> failure;
  const OptimizerRun run = current_run();
  try {
    http::BodySender job_frames = frames;
    co_await http::run_blocking([&] {
      state.core->with([&](app_state::CoreContext& core) {
        outcome = run(core, payload, std::move(job_frames), started);
      });
    });
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (failure) {
    outcome = tool_optimizer::RunOutcome{};
    outcome.title = "Optimizer error";
    outcome.summary = *failure;
  }
  // Released before done, so a client reacting to done can start the next run.
  held.reset();

  if (outcome.snapshot_id) {
    state::SnapshotRecord record{*outcome.snapshot_id,
                                 outcome.title,
                                 outcome.summary,
                                 *outcome.snapshot_id,
                                 relay_doctor::rfc3339_utc(std::chrono::system_clock::now()),
                                 false};
    const std::filesystem::path path = state.state_path;
    co_await http::run_blocking([&] {
      state.state->with([&](state::DesktopState& s) {
        s.snapshots.insert(s.snapshots.begin(), record);
        state::save_desktop_state_logged(s, path);
      });
    });
  }
  const tool_optimizer::ToolAuditReport audit = co_await tool_optimizer::audit_tools(payload.lang, false);
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  // Keys in ascending order; the audit keeps its own declared order.
  nlohmann::ordered_json done;
  done["audit"] = tool_optimizer::to_json(audit);
  done["elapsed_ms"] = pc_ops::elapsed_ms(started);
  done["outcome"] = tool_optimizer::outcome_value(outcome);
  done["state"] = snapshot.to_value();
  http::send_sse_event(frames, "done", done);
}

http::Response upgrade_optimize_stream(app_state::AppState state, const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"tool_id", "mode", "lang"});
  auto body = extract_json(req, kShape);
  if (!body) return std::move(body.error());
  RecordReader reader(*body, "struct UpgradeOptimizeToolPayload");
  auto tool_id = reader.required_string("tool_id");
  auto mode = reader.optional_string("mode");
  auto lang = reader.optional_string("lang");
  if (!reader.ok()) return shape_refusal(*reader.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    return http::Response::empty(status);
  UpgradeOptimizeToolPayload payload;
  payload.tool_id = tool_id.value_or("");
  if (mode) payload.mode = *mode;
  if (lang) payload.lang = *lang;
  auto slot = pc_ops::claim_optimizer_slot(state.optimizer_busy, payload.tool_id);
  if (!slot) return pc_ops::optimizer_busy_reply(payload.tool_id, payload.lang);
  telemetry::track_event(*state.telemetry, "optimizer_apply", payload.tool_id, "ok", payload.lang);
  auto [tx, rx] = http::body_channel();
  http::spawn(upgrade_optimize_task(std::move(*slot), std::move(payload), std::move(state), std::move(tx)));
  return http::sse_response(std::move(rx));
}

http::Response optimizer_runs(const app_state::AppState& state) {
  return json_reply_body(
      nlohmann::ordered_json{{"running", pc_ops::running_optimizers(*state.optimizer_busy)}});
}

}  // namespace tv4::server
