/*
 * Runs one PC operation and reports it live as a stream of frames. The dispatcher picks a
 * coroutine by operation id; that coroutine sends "init" once it is ready to start, moves the
 * blocking work into jobs, sends step and log frames, and returns an outcome. A failed job comes
 * back as a text, not an exception, and becomes a failed outcome, so the dispatcher can still
 * close with a "done" frame holding outcome, state and elapsed time. Where the core and state
 * locks are nested, core comes first; keep that order, since the reverse could deadlock.
 */
#include "pc_ops/runner.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <exception>

#include "blueprints/manifest.hpp"
#include "i18n/text.hpp"
#include "own_endpoint/host_tools.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "pc_ops/announce.hpp"
#include "pc_ops/executor.hpp"
#include "pc_ops/optimizer_slot.hpp"
#include "pc_ops/pending_ops.hpp"
#include "pc_ops/stream.hpp"
#include "relay_doctor/profile.hpp"
#include "state/persistence.hpp"

namespace tv4::pc_ops {

namespace {

using nlohmann::json;

// The success flag keeps its false default, and details and snapshot stay empty.
PcOpOutcome failure(std::string_view op_id, std::string title, std::string summary) {
  PcOpOutcome out;
  out.op_id = std::string(op_id);
  out.title = std::move(title);
  out.summary = std::move(summary);
  return out;
}

// For the jobs that the runner's own steps moved to the blocking pool.
PcOpOutcome generic_failure(std::string_view op_id, std::string_view lang, std::string text) {
  return failure(
      op_id, std::string(i18n::pick_lang_text(lang, "操作未完成", "Operation stopped", "Операция прервана")),
      std::move(text));
}

std::string install_title(std::string_view lang, std::string_view app_id) {
  if (lang == "en") return fmt::format("Installed & calibrated {}", app_id);
  if (lang == "ru") return fmt::format("Установлено и настроено: {}", app_id);
  return fmt::format("已完成 {} 隔离安装与配置校准", app_id);
}

// The parameters are taken by value because they must outlive each suspension. The job lambdas
// refer to them and to the locals, which stay alive in the coroutine frame while the job is
// awaited.
http::Task<PcOpOutcome> stream_install(app_state::AppState state, std::string op_id, json params,
                                       std::string lang, OpStreamContext ctx) {
  const std::string app_id = param_text(params, "app_id", "claude-code");
  InstallTargets targets;
  // The target files are worked out before "init" because the announcement lists them.
  std::optional<std::string> failed = co_await run_job([&] {
    state.core->with([&](const app_state::CoreContext& c) {
      targets = install_target_files(c, blueprints::manifest(), app_id);
    });
  });
  AnnouncementInput in;
  in.app_id = app_id;
  in.target_files = targets.files;
  send_frame(ctx.frames, "init", announcement(op_id, lang, in));
  const auto [line, level] = manifest_check_line(app_id, targets);
  send_log(ctx, line, level);

  auto shared = std::make_shared<OpStreamContext>(ctx);
  // The result starts as an error, so a job that ends without assigning it cannot pass for a
  // success.
  blueprints::RunResult result = std::unexpected(std::string());
  failed = co_await run_job([&] { result = install_app_blueprint_streaming(app_id, state.core, shared); });
  shared.reset();
  // A job failure is folded into the install's own error, leaving one failure path below.
  if (failed) result = std::unexpected(fmt::format("install worker panicked: {}", *failed));

  if (!result) {
    send_step(ctx, "verify_health", "error", result.error());
    co_return failure(op_id, fmt::format("Setup notice for {}", app_id), result.error());
  }
  // After a successful install, each of these steps that did not end as "done" or "skipped" gets a
  // closing frame. One last seen as "running", or never reported, is sent as "done"; a skipped one
  // is left alone.
  const auto statuses = ctx.status_copy();
  for (const char* id : {"verify_env", "snapshot", "install_pkg", "write_config"}) {
    const auto it = statuses.find(id);
    if (it == statuses.end() || (it->second != "done" && it->second != "skipped"))
      send_step(ctx, id, "done", "");
  }
  send_step(ctx, "verify_health", "running",
            i18n::pick_lang_text(lang, "刷新本机工具列表并持久化状态...",
                                 "Refreshing detected tools & persisting state...", "Обновление статуса..."));
  // The install is entered in the state and saved in a job of its own, under the state lock.
  failed = co_await run_job([&] {
    state.state->with([&](state::DesktopState& s) {
      blueprints::record_install(s, app_id, *result);
      state::save_desktop_state_logged(s, state.state_path);
    });
  });
  // The install itself has succeeded by this point; the failed outcome says that recording it did
  // not.
  if (failed) co_return generic_failure(op_id, lang, *failed);
  send_step(ctx, "verify_health", "done", fmt::format("Snapshot {}", result->snapshot_id));
  PcOpOutcome out;
  out.ok = true;
  out.op_id = op_id;
  out.title = install_title(lang, app_id);
  out.summary = result->summary;
  out.details = {fmt::format("Snapshot ID: {}", result->snapshot_id)};
  // The snapshot line stays first and the install's notes follow in their own order.
  out.details.insert(out.details.end(), result->notes.begin(), result->notes.end());
  out.snapshot_id = result->snapshot_id;
  co_return out;
}

// configure_ai_app and switch_provider_profile: the work, then the same
// three closing frames from its result.
http::Task<PcOpOutcome> stream_sync(app_state::AppState state, std::string op_id, json params,
                                    std::string lang, OpStreamContext ctx) {
  send_frame(ctx.frames, "init", announcement(op_id, lang));
  PcOpOutcome out;
  out.op_id = op_id;
  // This title serves the two configure branches below; the provider switch replaces the whole
  // outcome with its own.
  out.title = std::string(i18n::pick_lang_text(lang, "本机配置同步完成", "Local Configuration Synced",
                                               "Синхронизация завершена"));
  std::optional<std::string> failed;
  if (op_id == "switch_provider_profile") {
    failed = co_await run_job(
        [&] { out = pending_ops().switch_provider_profile(state, op_id, params, lang, OpForm::Streamed); });
  } else if (const auto preset = param_text(params, "preset_id")) {
    blueprints::RunResult result = std::unexpected(std::string());
    failed = co_await run_job([&] {
      // The core lock is released when the preset has been applied, before the state lock is
      // taken, so the two are not nested here.
      result =
          state.core->with([&](app_state::CoreContext& c) { return blueprints::apply_preset(c, *preset); });
      // A failed preset leaves before the state is touched or saved; its error text becomes the
      // summary.
      if (!result) return;
      state.state->with([&](state::DesktopState& s) {
        blueprints::record_preset_apply(s, *preset, *result);
        state::save_desktop_state_logged(s, state.state_path);
      });
    });
    out.ok = result.has_value();
    out.summary = result ? result->summary : result.error();
    if (result) out.snapshot_id = result->snapshot_id;
  } else {
    // Without a preset the job refreshes the API sources, detects the host tools again and saves,
    // all under one hold of the state lock.
    failed = co_await run_job([&] {
      state.state->with([&](state::DesktopState& s) {
        relay_doctor::profile::refresh_installed_api_sources(s);
        own_endpoint::detect_host_tools(s);
        state::save_desktop_state_logged(s, state.state_path);
      });
    });
    out.ok = true;
    out.summary = std::string(
        i18n::pick_lang_text(lang, "已重新检测本机 AI 工具并完成配置与端点同步。",
                             "Refreshed detected AI tools and synchronized active endpoints cleanly.",
                             "Конфигурации и эндпоинты синхронизированы."));
  }
  // A failed job overrides whatever the branch had set, and does so before the closing frames, so
  // they agree with the returned outcome.
  if (failed) out = generic_failure(op_id, lang, *failed);
  send_step(ctx, "snapshot", out.ok ? "done" : "error", out.snapshot_id.value_or("ready"));
  send_log(ctx, out.summary, out.ok ? "ok" : "warn");
  send_step(ctx, "apply", out.ok ? "done" : "error", out.ok ? "Done" : "Stopped");
  co_return out;
}

http::Task<PcOpOutcome> stream_usage(std::string op_id, json params, std::string lang, OpStreamContext ctx) {
  send_frame(ctx.frames, "init", announcement(op_id, lang));
  PcOpOutcome out;
  // The report is built from the parameters and language alone, so this job takes neither lock.
  const std::optional<std::string> failed =
      co_await run_job([&] { out = usage_report_outcome(params, lang); });
  if (failed) {
    send_step(ctx, "discover", "error", *failed);
    // The second step is closed as skipped, so a failed scan leaves neither step open.
    send_step(ctx, "seal", "skipped", "");
    co_return failure(op_id, "Usage scan failed", *failed);
  }
  send_step(ctx, "discover", "done", out.summary);
  for (const auto& line : out.details) send_log(ctx, line, "ok");
  send_step(ctx, "seal", "done", "SHA-256 report seal ready");
  co_return out;
}

http::Task<PcOpOutcome> stream_upgrade(app_state::AppState state, std::string op_id, json params,
                                       std::string lang, OpStreamContext ctx) {
  const std::string tool_id = param_text(params, "tool_id", "claude-code");
  const std::string mode = param_text(params, "mode", "upgrade_and_optimize");
  // The slot is claimed before "init", so a refused run announces no steps and goes straight to
  // the closing frame with the busy text.
  auto slot = claim_optimizer_slot(state.optimizer_busy, tool_id);
  if (!slot) {
    const std::string busy(optimizer_busy_text(lang));
    co_return failure("upgrade_optimize_tool", busy, busy);
  }
  send_frame(ctx.frames, "init", announcement(op_id, lang));
  PcOpOutcome out;
  const progress_event_shim shim{ctx.frames, ctx.started};
  std::optional<std::string> failed = co_await run_job([&] {
    // The job takes the slot over, so the key stays taken while the optimizer runs. If the run
    // throws, unwinding drops the slot and the tool can be claimed again.
    std::optional<OptimizerSlot> held = std::move(slot);
    out = state.core->with(
        [&](app_state::CoreContext& c) { return pending_ops().run_optimizer(c, tool_id, mode, lang, shim); });
    held.reset();
  });
  if (failed) co_return failure(op_id, "Upgrade/optimize worker error", *failed);
  // Just a run that made a restore point needs this second job. The core lock and the slot are
  // both free by now.
  if (out.snapshot_id) {
    failed = co_await run_job([&] {
      state.state->with([&](state::DesktopState& s) {
        record_run_snapshot(s, out);
        state::save_desktop_state_logged(s, state.state_path);
      });
    });
    if (failed) co_return generic_failure(op_id, lang, *failed);
  }
  co_return out;
}

http::Task<PcOpOutcome> stream_connect(app_state::AppState state, std::string op_id, std::string lang,
                                       OpStreamContext ctx) {
  send_frame(ctx.frames, "init", announcement(op_id, lang));
  PcOpOutcome out;
  const std::optional<std::string> failed =
      co_await run_job([&] { out = connect_claude_desktop(state, op_id, lang); });
  // Replacing the outcome first lets the three frames below report a failed job as they would a
  // failed connect.
  if (failed) out = generic_failure(op_id, lang, *failed);
  send_step(ctx, "snapshot", out.ok ? "done" : "error", out.snapshot_id.value_or(""));
  send_log(ctx, out.summary, out.ok ? "ok" : "warn");
  send_step(ctx, "apply", out.ok ? "done" : "error", out.ok ? "Done" : "Stopped");
  co_return out;
}

// The operations whose whole work is one blocking job reporting through the shim.
http::Task<PcOpOutcome> stream_job(app_state::AppState state, std::string op_id, json params,
                                   std::string lang, OpStreamContext ctx) {
  const progress_event_shim shim{ctx.frames, ctx.started};
  PcOpOutcome out;
  std::optional<std::string> failed;
  std::string failed_title;
  if (op_id == "clean_pc_cache") {
    send_frame(ctx.frames, "init", announcement(op_id, lang));
    failed_title = "Cache cleanup failed";
    // The cleanup gets the core handle rather than a held lock, so the core stays open to others
    // while the cache is swept.
    failed =
        co_await run_job([&] { out = pending_ops().clean_pc_cache(state.data_dir, lang, shim, state.core); });
  } else if (op_id == "inspect_pc_health") {
    send_frame(ctx.frames, "init", announcement(op_id, lang));
    failed_title = "Health inspection failed";
    failed = co_await run_job([&] {
      // Detection and copying share one hold of the state lock; the inspection then works on the
      // copy, so its checks do not keep others from the state.
      const state::DesktopState copy = state.state->with([](state::DesktopState& s) {
        own_endpoint::detect_host_tools(s);
        return s.clone();
      });
      out = pending_ops().inspect_pc_health(copy, lang, shim);
    });
  } else if (op_id == "manage_mcp_servers") {
    send_frame(ctx.frames, "init", announcement(op_id, lang));
    failed_title = std::string(
        i18n::pick_lang_text(lang, "MCP 配置未完成", "MCP setup stopped", "Настройка MCP прервана"));
    failed = co_await run_job([&] {
      // Both locks are held for the whole operation and the save, so no other change can slip in
      // between. If the work throws, the save is not reached.
      state.core->with([&](app_state::CoreContext& c) {
        state.state->with([&](state::DesktopState& s) {
          out = pending_ops().manage_mcp_servers(c, s, params, lang, shim);
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
    });
  } else {  // heal_network_proxy
    // The mode is needed before "init" because the announcement depends on it. The same value goes
    // to the repair, so the announced steps match those that run.
    const bool relay_text = co_await own_endpoint::relay_text_mode(state);
    AnnouncementInput in;
    in.relay_text_mode = relay_text;
    send_frame(ctx.frames, "init", announcement(op_id, lang, in));
    failed_title = std::string(
        i18n::pick_lang_text(lang, "代理检查未完成", "Proxy check stopped", "Проверка прокси прервана"));
    // The repair takes its own locks, so this job must hold none.
    failed = co_await run_job([&] {
      out = pending_ops().heal_network_proxy(state, op_id, lang, relay_text, OpForm::Streamed, shim);
    });
  }
  // Each branch has set its title before its job could fail, so the title fits the operation.
  if (failed) co_return failure(op_id, failed_title, *failed);
  co_return out;
}

}  // namespace

http::Task<void> run_pc_op_stream(app_state::AppState state, std::string op_id, json params, std::string lang,
                                  http::BodySender frames) {
  OpStreamContext ctx;
  // The clock starts before any work, so the elapsed time includes waiting for locks and jobs.
  ctx.started = Clock::now();
  // Each coroutine gets a copy of this context, which leaves the sender here usable for the
  // closing frame.
  ctx.frames = std::move(frames);
  PcOpOutcome out;
  if (op_id == "install_ai_app") {
    out = co_await stream_install(state, op_id, std::move(params), lang, ctx);
  } else if (op_id == "clean_pc_cache" || op_id == "inspect_pc_health" || op_id == "manage_mcp_servers" ||
             op_id == "heal_network_proxy") {
    // The callee treats an id it does not compare by name as heal_network_proxy, so a new id in
    // this condition also needs its own branch there.
    out = co_await stream_job(state, op_id, std::move(params), lang, ctx);
  } else if (op_id == "upgrade_optimize_tool") {
    out = co_await stream_upgrade(state, op_id, std::move(params), lang, ctx);
  } else if (op_id == "scan_ai_usage_report") {
    out = co_await stream_usage(op_id, std::move(params), lang, ctx);
  } else if (op_id == "connect_claude_desktop") {
    out = co_await stream_connect(state, op_id, lang, ctx);
  } else if (op_id == "configure_ai_app" || op_id == "switch_provider_profile") {
    out = co_await stream_sync(state, op_id, std::move(params), lang, ctx);
  } else {
    // An unknown id sends no "init" but still gets a "done" frame with a failed outcome.
    out = failure(op_id,
                  std::string(i18n::pick_lang_text(lang, "不支持的操作", "Unsupported operation",
                                                   "Неподдерживаемая операция")),
                  "unsupported PC operation: " + op_id);
  }
  // The snapshot is taken after the operation has ended, so the closing frame shows the state with
  // its changes.
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  send_frame(ctx.frames, "done",
             json{{"outcome", serialize_outcome(out)},
                  {"state", snapshot.to_value()},
                  {"elapsed_ms", elapsed_ms(ctx.started)}});
}

}  // namespace tv4::pc_ops
