#include "tool_optimizer/run.hpp"

#include <fmt/format.h>

#include "blueprint/snapshot.hpp"
#include "blueprints/install.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "importers/dead_proxy.hpp"
#include "own_endpoint/tool_env.hpp"
#include "tool_optimizer/tuning.hpp"

namespace tv4::tool_optimizer {

namespace fs = std::filesystem;

namespace {

constexpr i18n::Text kNotDetected{"未检测到，未做改动",
                                  "未偵測到，未做變更",
                                  "Not detected, nothing changed",
                                  "検出されなかったため、変更していません",
                                  "감지되지 않아 아무것도 바꾸지 않았어요",
                                  "Не обнаружено, ничего не изменено"};
constexpr i18n::Text kNoTool{"未检测到已安装的 AI 工具，未做改动",
                             "未偵測到已安裝的 AI 工具，未做變更",
                             "No AI tool detected, nothing changed",
                             "インストール済みの AI ツールが見つからないため、変更していません",
                             "설치된 AI 도구가 감지되지 않아 아무것도 바꾸지 않았어요",
                             "ИИ-инструменты не обнаружены, ничего не изменено"};
constexpr i18n::Text kContextLabel{"上下文上限",   "上下文上限", "Context Window",
                                   "コンテキスト", "컨텍스트",   "Контекст"};
constexpr i18n::Text kOptimizedLabel{"已优化",     "已優化",      "Optimized",
                                     "最適化済み", "최적화 완료", "Оптимизировано"};
constexpr i18n::Text kAllTools{"本机全部 AI 工具",     "本機全部 AI 工具",  "All Local AI Tools",
                               "全ローカル AI ツール", "모든 로컬 AI 도구", "Все ИИ-инструменты"};
constexpr i18n::Text kTitle{"{} 升级与配置优化完成",
                            "{} 升級與設定優化完成",
                            "{} Upgrade & Config Optimization Complete",
                            "{} のアップデートと設定最適化が完了",
                            "{} 업그레이드 및 설정 최적화 완료",
                            "Обновление и оптимизация {} завершены"};
constexpr i18n::Text kSummary{
    "已先创建 1 秒 SHA-256 还原点，完成 {} 项工具配置优化，可随时一键回滚。",
    "已先建立 1 秒 SHA-256 還原點，完成 {} 項工具設定優化，可隨時一鍵還原。",
    "Saved a 1-second SHA-256 restore point and optimized {} tool configuration(s).",
    "1 秒 SHA-256 復元ポイントを保存し、{} 件のツール設定を最適化しました。",
    "1초 SHA-256 복구 스냅샷을 먼저 저장하고 {}개 도구의 설정을 최적화했어요.",
    "Сохранён снимок SHA-256 и обновлены настройки {} инструментов."};
// Without a restore point the summary must not promise an undo.
constexpr i18n::Text kSummaryNoRestore{
    "未能创建还原点，已完成 {} 项工具配置优化；这些改动无法一键回滚。",
    "未能建立還原點，已完成 {} 項工具設定優化；這些變更無法一鍵還原。",
    "No restore point could be made; optimized {} tool configuration(s), and these changes cannot be "
    "undone.",
    "復元ポイントを作成できませんでした。{} 件のツール設定を最適化しましたが、この変更は元に戻せません。",
    "복구 스냅샷을 만들지 못했어요. {}개 도구의 설정을 최적화했지만 이 변경은 되돌릴 수 없어요.",
    "Не удалось создать снимок для отката; обновлены настройки {} инструментов, отменить это нельзя."};

constexpr std::string_view kNoRestorePoint = "No restore point could be made";

std::string fill(std::string_view format, const std::string& value) {
  return fmt::format(fmt::runtime(format), value);
}

void emit(const ProgressFn& progress, ProgressEvent e) {
  if (progress) progress(std::move(e));
}

}  // namespace

nlohmann::json outcome_value(const RunOutcome& o) {
  nlohmann::json v = {
      {"ok", o.ok}, {"op_id", o.op_id}, {"title", o.title}, {"summary", o.summary}, {"details", o.details}};
  if (o.snapshot_id) v["snapshot_id"] = *o.snapshot_id;
  return v;
}

bool tool_present(const OptimizerTool& tool, const fs::path& home) {
  return find_tool_binary(tool.binary_names).has_value() || tool_footprint_exists(home, tool.id);
}

std::optional<ProgressEvent> context_window_metric(std::string_view lang, bool raised,
                                                   std::optional<std::uint64_t> previous_window) {
  if (!raised || !previous_window) return std::nullopt;
  return ProgressEvent::metric("context_window", std::string(kContextLabel.pick(lang)),
                               fmt::format("{}K → 1M", *previous_window / 1000));
}

RunOutcome run_optimizer_with(app_state::CoreContext& core, std::string_view tool_id, std::string_view mode,
                              std::string_view given_lang, const ProgressFn& progress,
                              const UpgradeLimits& limits) {
  const std::string lang(i18n::normalize_ui_lang(given_lang));
  const fs::path home = home_dir();
  const bool all = tool_id == "all";

  std::vector<const OptimizerTool*> targets;
  if (all) {
    for (const auto& t : tool_catalogue())
      if (tool_present(t, home)) targets.push_back(&t);
  } else {
    const OptimizerTool* row = find_tool(tool_id);
    targets.push_back(row != nullptr ? row : &tool_catalogue().front());
  }

  RunOutcome out;
  if (!all && !tool_present(*targets.front(), home)) {
    const std::string name(targets.front()->display_name);
    const std::string text(kNotDetected.pick(lang));
    const std::string line = fmt::format("{}: {}", name, text);
    emit(progress, ProgressEvent::step("detect", "error", line));
    out.title = name;
    out.summary = text;
    out.details = {line};
    return out;
  }
  if (targets.empty()) {
    const std::string text(kNoTool.pick(lang));
    emit(progress, ProgressEvent::step("detect", "error", text));
    out.title = text;
    out.summary = text;
    out.details = {text};
    return out;
  }

  // Detect.
  emit(progress,
       ProgressEvent::step("detect", "running",
                           fmt::format("Inspecting {} tool(s) & local configs...", targets.size())));
  std::vector<fs::path> files;
  for (const OptimizerTool* t : targets) {
    const ToolDetection det = detect_tool(t->binary_names, t->version_args);
    const ConfigLocation loc = tool_config_path(home, t->id);
    files.push_back(loc.full_path);
    const std::string state = det.version ? "v" + *det.version : det.installed ? "installed" : "config-ready";
    emit(progress, ProgressEvent::log(
                       fmt::format("{}: {} (config: {})", t->display_name, state, loc.display_path), "info"));
  }
  emit(progress,
       ProgressEvent::step("detect", "done", fmt::format("Audited {} target tool(s)", targets.size())));

  // Restore point, once, before anything changes.
  emit(progress, ProgressEvent::step("snapshot", "running", "Saving 1-second SHA-256 restore snapshot..."));
  if (core.snapshot_store) {
    // The label goes to the store as a bound parameter.
    auto id =
        blueprint::create_snapshot(core.snapshot_store->db_path, "optimize-" + std::string(tool_id), files);
    if (id) out.snapshot_id = *id;
  }
  if (out.snapshot_id) {
    emit(progress, ProgressEvent::log("SHA-256 Snapshot: " + *out.snapshot_id, "ok"));
    emit(progress, ProgressEvent::step("snapshot", "done", "Snapshot " + *out.snapshot_id));
  } else {
    emit(progress, ProgressEvent::log(std::string(kNoRestorePoint), "warn"));
    emit(progress, ProgressEvent::step("snapshot", "skipped", std::string(kNoRestorePoint)));
  }

  // Upgrade.
  std::size_t upgraded = 0;
  if (mode == "optimize_only") {
    emit(progress, ProgressEvent::step("upgrade", "done", "Skipped (config-only unlock)"));
  } else {
    std::string names;
    for (const OptimizerTool* t : targets) {
      if (!names.empty()) names += ", ";
      names += t->display_name;
    }
    emit(progress,
         ProgressEvent::step("upgrade", "running", fmt::format("Upgrading {} to latest release...", names)));
    for (const OptimizerTool* t : targets)
      if (upgrade_one_tool(*t, home, lang, out.details, progress, limits)) ++upgraded;
    emit(progress, ProgressEvent::step("upgrade", "done",
                                       upgraded > 0 ? fmt::format("Upgraded {} tool(s)", upgraded)
                                                    : "Binary check finished (proceeding to config unlock)"));
  }

  // Configuration.
  std::size_t tuned = 0;
  const bool configured = mode != "upgrade_only";
  if (!configured) {
    emit(progress, ProgressEvent::step("optimize", "done", "Skipped (upgrade-only mode)"));
  } else {
    emit(progress,
         ProgressEvent::step("optimize", "running", "Applying each tool's config fixes losslessly..."));
    own_endpoint::ToolEnv env = own_endpoint::tool_environment(core.sandbox_dir, core.scan_real_home);
    env.home = home;
    std::optional<std::uint64_t> first_window;
    for (const OptimizerTool* t : targets) {
      const std::string name(t->display_name);
      const auto endpoint = blueprints::first_own_endpoint(t->id, env, core.gateway_port);
      auto result = apply_config_rules(home, t->id, endpoint);
      if (!result) {
        emit(progress, ProgressEvent::log(fmt::format("✗ {} failed: {}", name, result.error()), "error"));
        out.details.push_back(fmt::format("[{}] error: {}", name, result.error()));
        continue;
      }
      ++tuned;
      emit(progress,
           ProgressEvent::log(fmt::format("✓ {} done ({})", name, result->config_path.string()), "ok"));
      for (const auto& line : result->changes) {
        emit(progress, ProgressEvent::log("  • " + line, "info"));
        out.details.push_back(fmt::format("[{}] {}", name, line));
      }
      if (result->previous_window && !first_window) first_window = result->previous_window;
    }
    if (auto metric = context_window_metric(lang, first_window.has_value(), first_window))
      emit(progress, std::move(*metric));
    emit(progress, ProgressEvent::metric("unlocked_tools", std::string(kOptimizedLabel.pick(lang)),
                                         fmt::format("{} tool(s)", tuned)));
    emit(progress,
         ProgressEvent::step("optimize", tuned > 0 ? "done" : "error",
                             fmt::format("Processed {} tool config(s) cleanly (UTF-8 no BOM)", tuned)));
  }

  // The tools' configurations may now point elsewhere.
  const auto inputs = core.scan_inputs();
  importers::invalidate_endpoint_scan(inputs);
  importers::scan_dead_proxies(inputs);

  out.ok = configured ? tuned > 0 : upgraded > 0;
  const std::string label =
      all ? std::string(kAllTools.pick(lang)) : std::string(targets.front()->display_name);
  out.title = fill(kTitle.pick(lang), label);
  out.summary =
      fill(out.snapshot_id ? kSummary.pick(lang) : kSummaryNoRestore.pick(lang), std::to_string(tuned));
  return out;
}

RunOutcome run_optimizer(app_state::CoreContext& core, std::string_view tool_id, std::string_view mode,
                         std::string_view lang, const UpgradeLimits& limits) {
  return run_optimizer_with(core, tool_id, mode, lang, ProgressFn([](ProgressEvent) {}), limits);
}

}  // namespace tv4::tool_optimizer
