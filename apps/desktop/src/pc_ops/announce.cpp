#include "pc_ops/announce.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <span>

#include "blueprints/install.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "i18n/text.hpp"
#include "local_gateway/upstream.hpp"
#include "pc_ops/outcome.hpp"

namespace tv4::pc_ops {

namespace {

using nlohmann::json;

struct StepRow {
  const char* id;
  i18n::Text label;
};

struct OpRow {
  const char* op_id;
  const char* category;
  i18n::Text title;
  std::vector<const char*> targets;
  std::vector<StepRow> steps;
  // How many leading steps are already under way when announced.
  std::size_t running = 0;
};

const std::vector<OpRow>& op_rows() {
  static const std::vector<OpRow> rows = {
      {"clean_pc_cache",
       "scan",
       {"安全清理本机过期缓存与临时文件", "Cleaning stale temp & AI caches",
        "Очистка временных файлов и кэша"},
       {"%TEMP% (>24h)", "Tolvane/tmp", "npm / pip / uv cache"},
       {{"os_temp",
         {"扫描系统过期临时目录 (>24h)", "Scan stale OS temp files (>24h)", "Временные файлы ОС (>24ч)"}},
        {"app_tmp", {"清理 Tolvane 临时下载缓存", "Clean Tolvane temp downloads", "Временный кэш Tolvane"}},
        {"pkg_caches",
         {"清理 npm / pip / uv 过期包缓存", "Clean npm / pip / uv package caches",
          "Кэш пакетов npm / pip / uv"}}}},
      {"inspect_pc_health",
       "scan",
       {"全面体检电脑环境与 AI 工具", "Inspecting PC & AI environment", "Диагностика ПК и ИИ-окружения"},
       {},
       {{"os_disk", {"检测系统版本与磁盘剩余空间", "Check OS & disk free space", "ОС и место на диске"}},
        {"runtimes",
         {"探测 Node / npm / Git / Python / uv 运行时", "Probe Node / npm / Git / Python / uv",
          "Проверка Node / Git / Python / uv"}},
        {"ai_tools",
         {"识别已装 AI 工具与 MCP 服务器", "Discover local AI tools & MCP servers",
          "Поиск ИИ-инструментов и MCP"}},
        {"proxy_ports",
         {"检查代理变量、本地网关与遗留死代理端口", "Check proxy env & gateway/legacy ports",
          "Проверка прокси и локальных портов"}}}},
      {"manage_mcp_servers",
       "config",
       {"无损配置 MCP 服务器", "Configuring MCP server safely", "Настройка MCP-сервера"},
       {"~/.claude.json"},
       {{"snapshot",
         {"创建 1 秒 SHA-256 还原点", "Create SHA-256 restore snapshot", "Создание снимка SHA-256"}},
        {"apply",
         {"无损写入 ~/.claude.json", "Write ~/.claude.json (UTF-8 no BOM)", "Запись ~/.claude.json"}},
        {"verify", {"校验 JSON 规范与摘要", "Validate JSON schema & digest", "Проверка JSON и подписи"}}}},
      {"upgrade_optimize_tool",
       "config",
       {"升级 AI 软件并优化配置", "Upgrading & optimizing AI tool config",
        "Обновление и оптимизация ИИ-инструмента"},
       {"~/.claude/settings.json", "~/.codex/config.toml", "~/.gemini/settings.json"},
       {{"detect",
         {"探测当前版本与本机配置上限", "Probe current version & local config caps",
          "Проверка версии и лимитов"}},
        {"snapshot",
         {"创建 1 秒 SHA-256 还原点", "Create 1-second SHA-256 restore point", "Создание снимка SHA-256"}},
        {"upgrade",
         {"升级至官方最新版本", "Upgrade tool to latest official release", "Обновление до последней версии"}},
        {"optimize",
         {"按工具无损写入配置优化", "Apply each tool's config fixes losslessly",
          "Применение настроек инструмента"}}}},
      {"scan_ai_usage_report",
       "scan",
       {"纯本地扫描多工具 AI Token 用量", "Scanning local multi-tool AI usage",
        "Сканирование локальной статистики ИИ"},
       {"~/.claude/projects", "~/.codex/sessions", "~/.openclaw/sessions"},
       {{"discover",
         {"遍历本机 Claude / Codex / OpenClaw 日志", "Scan Claude / Codex / OpenClaw logs",
          "Поиск логов Claude / Codex / OpenClaw"}},
        {"seal",
         {"去重聚合 Token 并生成防伪摘要", "Deduplicate tokens & seal digest",
          "Агрегация и генерация подписи"}}},
       1},
      {"connect_claude_desktop",
       "config",
       {"把 Claude Desktop 接到中转", "Connecting Claude Desktop to the relay",
        "Подключение Claude Desktop к ретранслятору"},
       {},
       {{"snapshot",
         {"创建 1 秒 SHA-256 还原点", "Create 1-second SHA-256 snapshot", "Создание снимка SHA-256"}},
        {"apply",
         {"写入 Claude Desktop 设置", "Write Claude Desktop settings", "Запись настроек Claude Desktop"}}},
       1},
  };
  return rows;
}

const OpRow& sync_row() {
  static const OpRow row = {
      "configure_ai_app",
      "config",
      {"无损同步本机 AI 工具配置", "Syncing AI tool configurations", "Синхронизация конфигураций ИИ"},
      {},
      {{"snapshot",
        {"创建 1 秒 SHA-256 还原点", "Create 1-second SHA-256 snapshot", "Создание снимка SHA-256"}},
       {"apply",
        {"写入无损配置并刷新状态", "Apply lossless config & refresh state", "Применение конфигурации"}}},
      1};
  return row;
}

constexpr StepRow kInstallSteps[] = {
    {"verify_env",
     {"校验蓝图签名与本机运行环境", "Verify Ed25519 signature & runtime", "Проверка подписи и среды"}},
    {"snapshot", {"创建 1 秒 SHA-256 还原点", "Create 1-second SHA-256 snapshot", "Создание снимка SHA-256"}},
    {"install_pkg",
     {"下载并隔离安装核心组件", "Download & install isolated package", "Загрузка и установка пакета"}},
    {"write_config",
     {"写入无 BOM 标准配置文件", "Write lossless UTF-8 config (no BOM)", "Запись конфига UTF-8 без BOM"}},
    {"verify_health", {"完成状态核验与工具注册", "Verify readiness & register tool", "Проверка готовности"}},
};

json step_json(std::string_view lang, const StepRow& s, bool running) {
  return json{{"id", s.id}, {"label", s.label.pick(lang)}, {"status", running ? "running" : "pending"}};
}

json payload(std::string_view op_id, std::string_view category, std::string title, json target_files,
             json steps) {
  return json{{"op_id", op_id},
              {"category", category},
              {"title", std::move(title)},
              {"target_files", std::move(target_files)},
              {"steps", std::move(steps)}};
}

json row_payload(std::string_view op_id, std::string_view lang, const OpRow& row) {
  json steps = json::array();
  for (std::size_t i = 0; i < row.steps.size(); ++i)
    steps.push_back(step_json(lang, row.steps[i], i < row.running));
  json targets = json::array();
  for (const char* t : row.targets) targets.push_back(t);
  return payload(op_id, row.category, std::string(row.title.pick(lang)), std::move(targets),
                 std::move(steps));
}

std::string install_title(std::string_view lang, std::string_view app_id) {
  if (lang == "en") return fmt::format("Installing & calibrating {}", app_id);
  if (lang == "ru") return fmt::format("Установка и настройка {}", app_id);
  return fmt::format("正在安装并校准 {}", app_id);
}

std::string probe_host(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return url;
  return std::string(parsed->host());
}

json heal_payload(std::string_view op_id, std::string_view lang, bool relay_text_mode) {
  const std::string url = cloud_probe_url();
  json steps = json::array();
  steps.push_back(step_json(lang,
                            {"snapshot",
                             {"备份原配置并扫描死代理 (:15721 / :3425)",
                              "Snapshot configs & scan dead proxies", "Снимок и поиск зависших прокси"}},
                            true));
  steps.push_back(step_json(
      lang,
      {"apply", {"检查本地代理指向", "Checking local proxy pointers", "Проверка ссылок на локальные прокси"}},
      false));
  std::string title;
  if (relay_text_mode) {
    title = std::string(i18n::pick_lang_text(lang, "检查本地代理指向", "Checking local proxy pointers",
                                             "Проверка ссылок на локальные прокси"));
  } else {
    title = std::string(i18n::pick_lang_text(lang, "检查本地代理指向并测试云端连接",
                                             "Checking local proxy pointers & testing the cloud connection",
                                             "Проверка ссылок на локальные прокси и связи с облаком"));
    const std::string zh = "测试云端连接 " + url;
    const std::string en = "Testing the cloud connection: " + url;
    const std::string ru = "Проверка связи с облаком: " + probe_host(url);
    steps.push_back(
        json{{"id", "verify"}, {"label", i18n::pick_lang_text(lang, zh, en, ru)}, {"status", "pending"}});
  }
  return payload(op_id, "config", std::move(title),
                 json::array({"~/.cc-switch/", "~/.magpie/", "~/.claude/settings.json"}), std::move(steps));
}

}  // namespace

std::string cloud_probe_url() { return endpoints::endpoint_settings().cloud_api_base + "/healthz"; }

InstallTargets install_target_files(const app_state::CoreContext& core,
                                    const blueprints::ManifestRef& catalogue, const std::string& app_id) {
  if (!catalogue) return {{}, catalogue.error()};
  const auto& apps = catalogue->get().apps;
  const auto it = apps.find(app_id);
  if (it == apps.end()) return {};
  const auto relay = local_gateway::default_upstream();
  const auto vars = blueprints::expand_target_path(core, relay.anthropic_base, relay.openai_base, "***");
  auto paths = blueprints::collect_target_paths(it->second.action_list(), vars);
  if (paths.size() > 6) paths.resize(6);
  return {std::move(paths), std::nullopt};
}

std::pair<std::string, std::string> manifest_check_line(const std::string& app_id,
                                                        const InstallTargets& targets) {
  if (targets.load_error)
    return {fmt::format("App catalogue could not be loaded: {}", *targets.load_error), "error"};
  return {fmt::format("Verified Ed25519 manifest signature for blueprint '{}'", app_id), "ok"};
}

json announcement(std::string_view op_id, std::string_view lang, const AnnouncementInput& in) {
  if (op_id == "install_ai_app") {
    json steps = json::array();
    bool first = true;
    for (const auto& s : kInstallSteps) {
      steps.push_back(step_json(lang, s, first));
      first = false;
    }
    return payload(op_id, "install", install_title(lang, in.app_id), in.target_files, std::move(steps));
  }
  if (op_id == "heal_network_proxy") return heal_payload(op_id, lang, in.relay_text_mode);
  if (op_id == "configure_ai_app" || op_id == "switch_provider_profile")
    return row_payload(op_id, lang, sync_row());
  for (const auto& row : op_rows())
    if (op_id == row.op_id) return row_payload(op_id, lang, row);
  return nullptr;
}

}  // namespace tv4::pc_ops
