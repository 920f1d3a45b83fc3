/*
 * Repairs tool configs that point at a stopped local proxy, and re-syncs provider settings. A
 * repair scans under the core lock, records and saves under the state lock, then may probe a cloud
 * address with neither held. The scan's result, either counts or an error text, decides the steps,
 * the wording and the final success flag. The provider switch reuses the same scan and record pair
 * for its import action and otherwise just refreshes the API sources. Since both entry points take
 * these locks themselves, callers must not already hold them.
 */
#include "pc_ops/proxy_repair.hpp"

#include <fmt/format.h>

#include <exception>

#include "blueprint/download.hpp"
#include "http_client/client.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "pc_ops/announce.hpp"
#include "pc_ops/executor.hpp"
#include "pc_ops/legacy.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "relay_doctor/profile.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"

namespace tv4::pc_ops {

namespace {

LegacyMigrationResult run_scan(const app_state::AppState& state) {
  // An exception becomes the error side of the result, so callers have a single failure path and
  // can still go on to record and save.
  try {
    return state.core->with([](app_state::CoreContext& c) { return run_legacy_migration(c); });
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Records a successful scan and saves the state in either case.
void record_scan(const app_state::AppState& state, const LegacyMigrationResult& result) {
  state.state->with([&](state::DesktopState& s) {
    if (result) {
      record_legacy_migration(s, result->snapshot_id, result->fingerprint, result->summary,
                              result->healed_files.size());
      relay_doctor::fix_dead_proxy_configs(s.doctor_checks, state.data_dir, result->healed_files.size(),
                                           result->left_files.size(), result->left_ports);
    }
    // Saving stays inside the state lock, so no other holder can change the state between the
    // record and the write.
    state::save_desktop_state_logged(s, state.state_path);
  });
}

std::string apply_detail(const LegacyMigrationResult& r) {
  if (!r) return "Legacy scan stopped with an error";
  const std::size_t healed = r->healed_files.size();
  const std::size_t left = r->left_files.size();
  // The combined case has to come first: with 2 healed and 1 left, either of the later tests would
  // match and drop one of the numbers.
  if (healed > 0 && left > 0)
    return fmt::format("Pointed {} tool config(s) at the local Tolvane gateway; {} left unchanged", healed,
                       left);
  if (left > 0) return "Stopped local proxy found; tool configs left unchanged";
  if (healed > 0) return fmt::format("Pointed {} tool config(s) at the local Tolvane gateway", healed);
  return "Nothing to fix; no tool config changed";
}

}  // namespace

std::pair<std::string, std::string> heal_proxy_summary(std::string_view lang, const ScanCounts& c,
                                                       ProbeResult probe) {
  // The formatted texts compare this value with "zh" and "ru"; anything else takes the English
  // wording.
  const std::string_view l = i18n::pick_reply_lang(lang);
  // A scan that worked but found no stopped port carries an empty list, not a missing one, so zero
  // counts do not read as a failure. This return also guarantees that the ports can be
  // dereferenced further down.
  if (!c.dead_ports)
    return {std::string(i18n::pick_lang_text(lang, "死代理检查未完成", "Proxy Check Stopped",
                                             "Проверка прокси прервана")),
            std::string(i18n::pick_lang_text(lang, "检查中途出错，详见明细。",
                                             "The check stopped with an error; see the details.",
                                             "Проверка прервана с ошибкой, см. подробности."))};
  std::string title;
  // Configs left alone outrank healed ones in the title. With 2 healed and 1 left the title speaks
  // of the 1, and the summary covers both.
  if (c.left > 0)
    title = l == "zh" ? fmt::format("死代理已检查，{} 个配置未改动", c.left)
            : l == "ru" ? fmt::format("Проверка прокси завершена: без изменений ({})", c.left)
                        : fmt::format("Proxy Check Complete: {} Config(s) Left Unchanged", c.left);
  else if (c.healed > 0)
    title = std::string(i18n::pick_lang_text(lang, "死代理配置已改为经本机网关",
                                             "Dead-Proxy Configs Pointed at the Gateway",
                                             "Настройки прокси переключены на локальный шлюз"));
  else
    title =
        std::string(i18n::pick_lang_text(lang, "未发现需要处理的配置", "Proxy Check Complete: Nothing to Fix",
                                         "Проверка прокси завершена: исправлять нечего"));

  std::string healed;
  if (c.healed > 0)
    healed =
        l == "zh"
            ? fmt::format("已先创建还原点，并把 {} 个指向已停止本地代理的工具配置改为经本机 Tolvane 网关。",
                          c.healed)
        : l == "ru" ? fmt::format(
                          "Снимок сохранён; настройки инструментов ({}), указывавшие на остановленный "
                          "локальный прокси, переключены на локальный шлюз Tolvane.",
                          c.healed)
                    : fmt::format(
                          "Saved a restore point, then pointed {} tool config(s) that used a stopped local "
                          "proxy at the local Tolvane gateway.",
                          c.healed);
  // This branch returns without the probe text, so when configs are left a probe result appears in
  // the details but not in the summary.
  if (c.left > 0) {
    const std::string ports = relay_doctor::dead_proxy_port_labels(*c.dead_ports);
    const std::string left_text =
        l == "zh" ? fmt::format(
                        "发现 {} "
                        "个工具配置仍指向已停止的本地代理（{}"
                        "），未作改动：请先启动该代理，或在工具里改回你自己的接口地址。已创建还原点。",
                        c.left, ports)
        : l == "ru"
            ? fmt::format(
                  "Настройки инструментов ({}) указывают на остановленный локальный прокси ({}) и не "
                  "изменены: запустите прокси или верните свой адрес API. Снимок сохранён.",
                  c.left, ports)
            : fmt::format(
                  "{} tool config(s) still point at a stopped local proxy ({}). They were left unchanged; "
                  "start that proxy or set the tool back to your own API address. A restore point was "
                  "saved.",
                  c.left, ports);
    if (healed.empty()) return {title, left_text};
    // Chinese sentences follow each other without a space; the other languages need one.
    return {title, healed + (l == "zh" ? "" : " ") + left_text};
  }
  // The English and Russian texts carry their own leading space because they are appended
  // directly. A skipped probe adds nothing.
  const std::string probe_text =
      probe == ProbeResult::Failed
          ? std::string(i18n::pick_lang_text(lang, "云端直连探测未通过，详见明细。",
                                             " The cloud probe did not pass; see the details.",
                                             " Проверка связи с облаком не прошла, см. подробности."))
      : probe == ProbeResult::Passed
          ? std::string(i18n::pick_lang_text(lang, "云端直连探测正常。", " Cloud reachability verified.",
                                             " Связь с облаком проверена."))
          : std::string();
  // Reached with no config left, so an empty text here means that both counts are zero.
  if (healed.empty())
    healed = std::string(i18n::pick_lang_text(lang, "没有需要修复的死代理配置，未改动任何工具配置。",
                                              "Nothing to fix: no tool config was changed.",
                                              "Исправлять нечего: настройки инструментов не изменены."));
  return {title, healed + probe_text};
}

ProbeReport probe_cloud(const std::string& url, OpForm form) {
  http_client::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(5);
  auto client = http_client::Client::build(options);
  // Without a client the report keeps its defaults, skipped and with no line, so the repair adds
  // neither a log nor a detail for it.
  if (!client) return {};
  http_client::Request req;
  req.url = url;
  auto res = client->send(std::move(req));
  // No HTTP answer arrived at all, so the line carries the transport error; an answer with a
  // status outside 200 to 299 is reported separately below.
  if (!res) {
    const std::string_view hint = form == OpForm::Plain ? "check system proxy/VPN" : "check proxy/VPN";
    return {ProbeResult::Failed, fmt::format("Cloud probe unreachable ({}): {}", hint, res.error().message()),
            "warn"};
  }
  if (res->status >= 200 && res->status <= 299)
    return {ProbeResult::Passed, fmt::format("Cloud probe: {} -> HTTP 200 OK", url), "ok"};
  std::string status = std::to_string(res->status);
  // The plain form appends the reason phrase if the lookup has one, so a 503 can read "503 Service
  // Unavailable"; the streamed form gives the bare number.
  if (form == OpForm::Plain) {
    const std::string_view phrase = blueprint::reason_phrase(res->status);
    if (!phrase.empty()) status += fmt::format(" {}", phrase);
  }
  return {ProbeResult::Failed, fmt::format("Cloud probe: {} -> HTTP {}", url, status), "warn"};
}

PcOpOutcome heal_network_proxy(const app_state::AppState& state, std::string_view op_id,
                               std::string_view lang, bool relay_text_mode, OpForm form,
                               const ProgressFn& progress, const std::string& probe_url) {
  const bool streamed = form == OpForm::Streamed;
  // Both helpers do nothing in the plain form. What a plain caller must still learn therefore has
  // to go into the details as well.
  const auto step = [&](std::string id, std::string status, std::string detail) {
    if (streamed) progress({OpProgressEvent::Step{std::move(id), std::move(status), std::move(detail)}});
  };
  const auto log = [&](std::string line, std::string level) {
    if (streamed) progress({OpProgressEvent::Log{std::move(line), std::move(level)}});
  };
  PcOpOutcome out;
  out.op_id = std::string(op_id);

  const LegacyMigrationResult result = run_scan(state);
  if (result) {
    out.snapshot_id = result->snapshot_id;
    out.details.push_back(result->summary);
    log(result->summary, "ok");
  } else {
    out.details.push_back("Legacy scan stopped: " + result.error());
  }
  // The step shows the restore point's id, or "checked" when the scan failed or made none.
  step("snapshot", result ? "done" : "error",
       result && !result->snapshot_id.empty() ? result->snapshot_id : "checked");
  step("apply", "running", "Checking local proxy pointers...");
  // Recording comes before the probe, so the scan's outcome is saved without waiting for the
  // network.
  record_scan(state, result);
  step("apply", result ? "done" : "error", apply_detail(result));

  // In relay text mode this value stands and no "verify" frame is sent.
  ProbeResult probe = ProbeResult::Skipped;
  if (!relay_text_mode) {
    step("verify", "running", "GET " + probe_url);
    const ProbeReport report = probe_cloud(probe_url, form);
    probe = report.result;
    if (report.line) {
      log(*report.line, report.level);
      out.details.push_back(*report.line);
    }
    // "done" means that the check has ended, not that it passed; a failed probe is told by its
    // "warn" line.
    step("verify", "done", "Connectivity check complete");
  }

  ScanCounts counts;
  // After a failed scan the counts stay at their defaults with no port list, which selects the
  // failure wording.
  if (result) counts = {result->healed_files.size(), result->left_files.size(), result->left_ports};
  auto [title, summary] = heal_proxy_summary(lang, counts, probe);
  // Success rests on the scan alone: a failed probe or configs left unchanged do not clear it.
  out.ok = result.has_value();
  out.title = std::move(title);
  out.summary = std::move(summary);
  return out;
}

PcOpOutcome switch_provider_profile(const app_state::AppState& state, std::string_view op_id,
                                    const nlohmann::json& params, std::string_view lang, OpForm form) {
  PcOpOutcome out;
  out.op_id = std::string(op_id);
  // A missing action defaults to the sync, and any value other than "import_legacy" takes that
  // path too.
  if (param_text(params, "action", "sync_all") == "import_legacy") {
    const LegacyMigrationResult result = run_scan(state);
    record_scan(state, result);
    out.ok = result.has_value();
    out.title = legacy_migration_title(lang, result);
    out.summary = result ? result->summary : "The legacy scan stopped with an error: " + result.error();
    // An empty id is not stored, so the JSON leaves out the key instead of naming a blank restore
    // point.
    if (result && !result->snapshot_id.empty()) out.snapshot_id = result->snapshot_id;
    return out;
  }
  state.state->with([&](state::DesktopState& s) {
    relay_doctor::profile::refresh_installed_api_sources(s);
    state::save_desktop_state_logged(s, state.state_path);
  });
  out.ok = true;
  if (form == OpForm::Plain) {
    // The plain form has two texts: "en" after trimming gets the English one, and every other tag
    // gets the Chinese one.
    const bool en = text::trim(lang) == "en";
    out.title = en ? "Synced Provider Profile Across Apps" : "已将当前配置档同步到全部已装软件";
    out.summary = en ? "Synchronized active API endpoints across installed tools."
                     : "已将当前生效的接口地址与配置无损同步到全部已安装 AI 工具。";
  } else {
    out.title = i18n::pick_lang_text(lang, "本机配置同步完成", "Local Configuration Synced",
                                     "Синхронизация завершена");
    out.summary = i18n::pick_lang_text(lang, "已将当前生效的接口地址与配置无损同步到全部已安装 AI 工具。",
                                       "Synchronized active API endpoints across installed tools.",
                                       "Активные эндпоинты синхронизированы.");
  }
  return out;
}

}  // namespace tv4::pc_ops
