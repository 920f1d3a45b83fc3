/*
 * Runs one of the built-in operations to completion and returns its outcome together with a state
 * snapshot taken afterwards. execute_pc_op trims and checks the id, run_plain picks the branch for
 * it, and run_job moves blocking work off the coroutine and turns an exception into text. A job
 * that throws ends the request with a 500 reply, while an operation that reports its own failure
 * still comes back as an outcome with ok false. Branches that record something in the desktop
 * state change and save it within one hold of the state lock; where the core lock is needed at the
 * same time, it is taken first.
 */
#include "pc_ops/executor.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "blueprints/availability.hpp"
#include "i18n/text.hpp"
#include "own_endpoint/host_tools.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "pc_ops/optimizer_slot.hpp"
#include "pc_ops/pending_ops.hpp"
#include "relay_doctor/model.hpp"
#include "relay_doctor/profile.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"
#include "vault/vault.hpp"

namespace tv4::pc_ops {

namespace {

using nlohmann::json;

// Leaves details and snapshot_id at their defaults; branches that have a restore point fill them
// in afterwards.
PcOpOutcome simple(std::string_view op_id, bool ok, std::string title, std::string summary) {
  PcOpOutcome out;
  out.ok = ok;
  out.op_id = std::string(op_id);
  out.title = std::move(title);
  out.summary = std::move(summary);
  return out;
}

// Carries either an outcome to report or a finished reply that ends the request. execute_pc_op
// tests reply first and then dereferences outcome unchecked, so a new branch must never return
// with both empty.
struct Dispatch {
  std::optional<PcOpOutcome> outcome;
  std::optional<http::Response> reply;
};

// For jobs that threw, with the exception text as the body. An operation that merely failed goes
// through simple() instead.
Dispatch failed_task(const std::string& text) { return {std::nullopt, http::Response::text(500, text)}; }

// The parameters are taken by value so that the coroutine frame owns them: the job lambdas capture
// by reference and run while this coroutine is suspended. Each job is awaited before the frame
// moves on, which keeps those references valid. An id that matches no branch would return a
// default outcome, so is_catalogue_op has to pass first.
http::Task<Dispatch> run_plain(app_state::AppState state, std::string op, json params, std::string lang) {
  // Only the exact text "en" selects English for the titles built in this function; every other
  // value selects Chinese.
  const std::string en_only = lang == "en" ? "en" : "zh";
  PcOpOutcome out;
  std::optional<std::string> failed;

  if (op == "inspect_pc_health") {
    state::DesktopState copy;
    failed = co_await run_job([&] {
      // Detection and cloning share one hold of the lock, so the copy includes the fresh
      // detection. The slower health probes below then work on the copy with the state lock
      // released.
      copy = state.state->with([](state::DesktopState& s) {
        own_endpoint::detect_host_tools(s);
        return s.clone();
      });
      out = pending_ops().inspect_pc_health(copy, lang, discard_progress());
    });
  } else if (op == "clean_pc_cache") {
    failed = co_await run_job(
        [&] { out = pending_ops().clean_pc_cache(state.data_dir, lang, discard_progress(), state.core); });
  } else if (op == "heal_network_proxy") {
    // Awaited before the job starts, because the job is a plain function and cannot suspend.
    const bool relay_text = co_await own_endpoint::relay_text_mode(state);
    failed = co_await run_job([&] {
      out = pending_ops().heal_network_proxy(state, op, lang, relay_text, OpForm::Plain, discard_progress());
    });
  } else if (op == "install_ai_app") {
    const std::string app_id = param_text(params, "app_id", "claude-code");
    // The empty error is only a placeholder until the job assigns the real result.
    blueprints::RunResult result = std::unexpected(std::string());
    failed = co_await run_job([&] { result = install_app_job(state.core, app_id); });
    // Must come before result is read: after a throw it still holds the placeholder and would look
    // like an install error with no text.
    if (failed) co_return failed_task(*failed);
    if (!result) {
      out = simple(op, false, fmt::format("Setup notice for {}", app_id), result.error());
    } else {
      // A separate job, started once install_app_job has let go of the core lock, so the two locks
      // are not nested here. If it throws, the check at the end of the function replies with 500
      // and the outcome built below is dropped.
      failed = co_await run_job([&] {
        state.state->with([&](state::DesktopState& s) {
          blueprints::record_install(s, app_id, *result);
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
      out = simple(op, true,
                   en_only == "en" ? fmt::format("Installed & calibrated {}", app_id)
                                   : fmt::format("已完成 {} 隔离安装与配置校准", app_id),
                   result->summary);
      out.details = {fmt::format("Snapshot ID: {}", result->snapshot_id)};
      out.snapshot_id = result->snapshot_id;
    }
  } else if (op == "connect_claude_desktop") {
    failed = co_await run_job([&] { out = connect_claude_desktop(state, op, lang); });
  } else if (op == "configure_ai_app") {
    // A string preset_id, even an empty one, means applying that preset; a missing or non-string
    // one means the plain refresh in the else branch.
    if (const auto preset = param_text(params, "preset_id")) {
      blueprints::RunResult result = std::unexpected(std::string());
      failed = co_await run_job([&] {
        // The core lock covers only applying the preset. Recording it takes the state lock in a
        // later job, as for an install.
        result =
            state.core->with([&](app_state::CoreContext& c) { return blueprints::apply_preset(c, *preset); });
      });
      if (failed) co_return failed_task(*failed);
      if (!result) {
        out = simple(op, false, fmt::format("Preset {} notice", *preset), result.error());
      } else {
        failed = co_await run_job([&] {
          state.state->with([&](state::DesktopState& s) {
            blueprints::record_preset_apply(s, *preset, *result);
            state::save_desktop_state_logged(s, state.state_path);
          });
        });
        out = simple(op, true,
                     en_only == "en" ? fmt::format("Applied preset {}", *preset)
                                     : fmt::format("已应用最佳实践配方 {}", *preset),
                     result->summary);
        out.details = {fmt::format("Snapshot ID: {}", result->snapshot_id)};
        out.snapshot_id = result->snapshot_id;
      }
    } else {
      // Needs no core lock, and reports success whenever the job does not throw.
      failed = co_await run_job([&] {
        state.state->with([&](state::DesktopState& s) {
          relay_doctor::profile::refresh_installed_api_sources(s);
          own_endpoint::detect_host_tools(s);
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
      out = en_only == "en"
                ? simple(op, true, "Synced AI tool configurations",
                         "Refreshed detected AI tools and synchronized active endpoints cleanly.")
                : simple(op, true, "已同步本机 AI 软件配置", "已重新检测本机 AI 工具并完成配置与端点同步。");
    }
  } else if (op == "manage_mcp_servers") {
    failed = co_await run_job([&] {
      // The operation works on both objects, so both locks are held for its whole run, core
      // outside and state inside. Other code that needs both must keep this order, or two threads
      // could each wait for the lock the other holds. The state is saved whatever the outcome
      // says.
      state.core->with([&](app_state::CoreContext& c) {
        state.state->with([&](state::DesktopState& s) {
          out = pending_ops().manage_mcp_servers(c, s, params, lang, discard_progress());
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
    });
  } else if (op == "switch_provider_profile") {
    failed = co_await run_job(
        [&] { out = pending_ops().switch_provider_profile(state, op, params, lang, OpForm::Plain); });
  } else if (op == "scan_ai_usage_report") {
    failed = co_await run_job([&] { out = usage_report_outcome(params, lang); });
  } else if (op == "upgrade_optimize_tool") {
    const std::string tool_id = param_text(params, "tool_id", "claude-code");
    const std::string mode = param_text(params, "mode", "upgrade_and_optimize");
    // Claimed before the job is queued, so a request that finds the slot taken gets its busy reply
    // at once instead of waiting for the core lock.
    auto slot = claim_optimizer_slot(state.optimizer_busy, tool_id);
    if (!slot) co_return Dispatch{std::nullopt, optimizer_busy_reply(tool_id, lang)};
    failed = co_await run_job([&] {
      // Moving the slot into the job ties its lifetime to the run: it goes at the reset below, or
      // during unwinding if the optimizer throws. Left in the coroutine frame, it would also be
      // held while the snapshot is recorded.
      std::optional<OptimizerSlot> held = std::move(slot);
      out = state.core->with([&](app_state::CoreContext& c) {
        return pending_ops().run_optimizer(c, tool_id, mode, lang, discard_progress());
      });
      held.reset();
    });
    // Depends on the snapshot id and not on ok, so a run that failed after making a restore point
    // still gets it listed.
    if (!failed && out.snapshot_id) {
      failed = co_await run_job([&] {
        state.state->with([&](state::DesktopState& s) {
          record_run_snapshot(s, out);
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
    }
  }
  // Shared exit for the branches that did not check failed themselves; without it a job that threw
  // would return a half-filled outcome.
  if (failed) co_return failed_task(*failed);
  co_return Dispatch{std::move(out), std::nullopt};
}

}  // namespace

// An engaged optional means failure even when its text is empty, so callers test the optional and
// not the string. Exceptions not derived from std::exception get a fixed text.
http::Task<std::optional<std::string>> run_job(std::function<void()> fn) {
  std::optional<std::string> failed;
  try {
    co_await http::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown failure";
  }
  co_return failed;
}

// The comparison is exact and case-sensitive, so the caller trims the id first.
bool is_catalogue_op(std::string_view op_id) {
  return std::ranges::find(kCatalogueOps, op_id) != std::end(kCatalogueOps);
}

std::optional<std::string> op_unavailable_here(std::string_view op_id) {
  // The operations that exist only for one app, and that app.
  static constexpr std::pair<std::string_view, std::string_view> kNeedsApp[] = {
      {"connect_claude_desktop", "claude-desktop"},
  };
  const auto it = std::ranges::find(kNeedsApp, op_id, &std::pair<std::string_view, std::string_view>::first);
  if (it == std::end(kNeedsApp)) return std::nullopt;
  // Only a definite answer from the catalogue refuses the operation. If the catalogue cannot be
  // loaded, or does not list the app, the operation is let through.
  auto catalogue = blueprints::manifest();
  if (!catalogue) return std::nullopt;
  const auto app = catalogue->get().apps.find(it->second);
  if (app == catalogue->get().apps.end()) return std::nullopt;
  auto missing = blueprints::unavailable_on(catalogue->get(), app->second);
  if (!missing) return std::nullopt;
  return fmt::format("{} is not offered on {}: {}", op_id,
                     blueprints::os_display_name(platform::current_os_name()), missing->reason);
}

// Values are not converted: a number under the key counts as absent. Params that are null, as when
// the request had none, also give none.
std::optional<std::string> param_text(const json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(std::string(key));
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The fallback replaces a missing or non-string member only; an empty string that was sent is
// returned as it is.
std::string param_text(const json& params, std::string_view key, std::string_view fallback) {
  return param_text(params, key).value_or(std::string(fallback));
}

// Both checks come before any work starts, so a refused request changes nothing. The language is
// trimmed but not normalized here.
http::Task<ExecuteResult> execute_pc_op(app_state::AppState state, ExecutePcOpPayload payload) {
  std::string op(text::trim(payload.op_id));
  std::string lang(text::trim(payload.lang));
  if (!is_catalogue_op(op))
    co_return std::unexpected(http::Response::text(400, "unsupported PC operation: " + op));
  if (auto refused = op_unavailable_here(op)) co_return std::unexpected(http::Response::text(400, *refused));
  Dispatch d = co_await run_plain(state, op, std::move(payload.params), lang);
  if (d.reply) co_return std::unexpected(std::move(*d.reply));
  // Taken after run_plain has finished, so it reflects what the operation stored, and taken for
  // outcomes with ok false too.
  state::DesktopState after = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return std::pair<PcOpOutcome, state::DesktopState>(std::move(*d.outcome), std::move(after));
}

blueprints::RunResult install_app_job(const std::shared_ptr<app::Locked<app_state::CoreContext>>& core,
                                      const std::string& app_id) {
  return core->with([&](app_state::CoreContext& c) { return blueprints::install_app_blueprint(c, app_id); });
}

// For example 3 gives 7, 45 stays 45 and 200 gives 90, while -5, 45.0 and "45" all give 30.
std::uint32_t usage_days(const json& params) {
  if (!params.is_object()) return 30;
  const auto it = params.find("days");
  if (it == params.end() || !it->is_number_integer()) return 30;
  // Unsigned values are clamped at full width before narrowing. 4294967306 therefore gives 90;
  // cast to 32 bits first, it would wrap to 10 and pass as a valid window.
  if (it->is_number_unsigned())
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 7, 90));
  const std::int64_t v = it->get<std::int64_t>();
  if (v < 0) return 30;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 7, 90));
}

// The detail lines stay in English and only title and summary follow the language. cache_hit_ratio
// is a fraction, so 0.425 prints as 42.5%, while share_pct is printed without scaling.
PcOpOutcome usage_outcome_of(const usage_report::UsageReport& r, std::uint32_t days, std::string_view lang) {
  PcOpOutcome out;
  out.ok = true;
  out.op_id = "scan_ai_usage_report";
  out.details.push_back(fmt::format("Window: {} ~ {} ({} days)", r.start_date, r.end_date, r.window_days));
  out.details.push_back(fmt::format("Total tokens: {} | Active days: {} | Sessions: {}", r.total_tokens,
                                    r.active_days, r.total_sessions));
  out.details.push_back(fmt::format("Cache hit ratio: {:.1f}% | Verify code: {}", r.cache_hit_ratio * 100.0,
                                    r.seal.verify_code));
  // Lists the first four tools in the report's own order. The summary still counts them all: with
  // six tools there are four lines and the number 6.
  for (std::size_t i = 0; i < r.by_tool.size() && i < 4; ++i) {
    const auto& t = r.by_tool[i];
    out.details.push_back(
        fmt::format("Tool {}: {} tokens ({:.1f}%)", t.display_name, t.total_tokens, t.share_pct));
  }
  const std::size_t tools = r.by_tool.size();
  const std::string_view tag = i18n::normalize_ui_lang(lang);
  if (tag == "zh" || tag == "zh-TW") {
    out.title = fmt::format("近 {} 天多工具 AI 用量采集完成", days);
    out.summary =
        fmt::format("本机共扫描到 {} 款工具、累计 {} Tokens，可前往「AI 战报」一键导出权威水印海报或 PDF。",
                    tools, r.total_tokens);
  } else if (tag == "ru") {
    out.title = fmt::format("Сканирование за {} дн. завершено", days);
    out.summary =
        fmt::format("Найдено {} токенов в {} ИИ-инструментах. Откройте «ИИ-отчёт» для экспорта PNG/PDF.",
                    r.total_tokens, tools);
  } else {
    out.title = fmt::format("{}-Day Local AI Usage Scan Complete", days);
    out.summary = fmt::format(
        "Found {} total tokens across {} AI tools. Open AI Report to export your watermarked PNG/PDF poster.",
        r.total_tokens, tools);
  }
  return out;
}

// The clamped number goes to both the report and the title, so the two agree on the window.
PcOpOutcome usage_report_outcome(const json& params, std::string_view lang) {
  const std::uint32_t days = usage_days(params);
  return usage_outcome_of(usage_report::build_report(days), days, lang);
}

PcOpOutcome connect_claude_desktop(const app_state::AppState& state, std::string_view op_id,
                                   std::string_view lang) {
  const std::optional<std::string> base = state.state->with(
      [](const state::DesktopState& s) -> std::optional<std::string> { return s.byok_anthropic_base; });
  // The key held in memory wins and the vault is read only when there is none. The key is tested
  // for being blank and never copied into the outcome.
  std::optional<std::string> key = state.byok_key->get();
  if (!key) key = vault::load_secret(state.data_dir, "byok_api_key");
  const bool both = base && !text::is_blank(*base) && key && !text::is_blank(*key);
  if (both)
    return simple(
        op_id, false,
        std::string(i18n::pick_lang_text(lang, "仅支持 Windows 电脑", "Windows only", "Только Windows")),
        std::string(i18n::pick_lang_text(lang, "这个功能目前只能在 Windows 上使用。",
                                         "This feature is only available on Windows.",
                                         "Эта функция доступна только в Windows.")));
  return simple(
      op_id, false,
      std::string(i18n::pick_lang_text(lang, "需要中转密钥", "Relay key needed", "Нужен ключ ретранслятора")),
      std::string(i18n::pick_lang_text(lang, "先在 Tolvane 里填好中转密钥",
                                       "Add your relay key in Tolvane first",
                                       "Сначала укажите ключ ретранслятора в Tolvane")));
}

// Does nothing without a snapshot id. It changes only the state passed in, so the caller holds the
// lock and saves afterwards.
void record_run_snapshot(state::DesktopState& s, const PcOpOutcome& outcome) {
  if (!outcome.snapshot_id) return;
  s.snapshots.insert(
      s.snapshots.begin(),
      state::SnapshotRecord{*outcome.snapshot_id, outcome.title, outcome.summary, *outcome.snapshot_id,
                            relay_doctor::rfc3339_utc(std::chrono::system_clock::now()), false});
}

}  // namespace tv4::pc_ops
