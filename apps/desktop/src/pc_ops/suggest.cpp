#include "pc_ops/suggest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>

#include "blueprints/manifest.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "text/text.hpp"

namespace tv4::pc_ops {

namespace {

using nlohmann::json;

struct Texts {
  i18n::Text label, summary;
};

struct Group {
  std::string_view op_id;
  std::string_view risk;
  std::vector<std::string_view> keywords;
  Texts texts;
};

// The first of `words` found in `text`, in list order.
bool contains_any(std::string_view text, const std::vector<std::string_view>& words) {
  return std::ranges::any_of(words,
                             [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::string_view first_match_or(std::string_view text,
                                const std::vector<std::pair<std::string_view, std::string_view>>& table,
                                std::string_view fallback) {
  for (const auto& [word, value] : table)
    if (text.find(word) != std::string_view::npos) return value;
  return fallback;
}

const Group& upgrade_group() {
  static const Group g{
      "upgrade_optimize_tool",
      "config",
      {"1m", "400k", "上下文", "满血", "阉割", "升级", "更新版本", "压缩上限", "autocompact",
       "context window", "upgrade", "update tool", "full power", "コンテキスト", "アップデート", "컨텍스트",
       "업그레이드", "обнов"},
      {{"一键升级并优化 AI 工具配置", "Upgrade & optimize AI tool config",
        "Обновить и настроить ИИ-инструмент"},
       {"先存 1 秒快照，升级到最新官方版本，并按工具无损调整配置（例如：你自己配置的 Claude "
        "Code，压缩上限从 400K 提到 1M；Tolvane 安装的保持 200K）",
        "Saves a 1s snapshot, upgrades to the latest release, and applies each tool's config "
        "fixes losslessly (e.g. a Claude Code you set up yourself gets its 400K auto-compact "
        "cap raised to 1M; Tolvane's own install stays at 200K)",
        "Создаёт снимок, обновляет инструмент и бережно применяет его настройки (например, в "
        "Claude Code, настроенном вами, поднимает порог сжатия с 400K до 1M; Claude Code, "
        "установленный через Tolvane, остаётся на 200K)"}}};
  return g;
}

const Group& cleanup_group() {
  static const Group g{
      "clean_pc_cache",
      "safe",
      {"清理", "垃圾", "缓存", "快取", "空间", "磁盘", "clean", "cache", "temp", "disk", "очист",
       "キャッシュ", "掃除", "캐시", "정리"},
      {{"安全清理本机缓存与临时文件", "Clean PC temp & AI caches", "Очистить кэш ПК и ИИ-инструментов"},
       {"清理过期临时文件与 npm/pip/uv 缓存，不触碰个人文档，汇报释放空间",
        "Safely cleans stale temp files and npm/pip/uv caches without touching user docs",
        "Удаляет устаревшие временные файлы и кэш npm/pip/uv"}}};
  return g;
}

const Group& health_group() {
  static const Group g{
      "inspect_pc_health",
      "safe",
      {"代理", "连不上", "打不开", "网络", "体检", "诊断", "检查", "端口", "proxy", "doctor", "health",
       "check", "connect", "401", "404"},
      {{"全面体检电脑环境与端口", "Inspect PC health & AI runtimes", "Диагностика ПК и ИИ-окружения"},
       {"扫描磁盘、Node/Python/Git 运行时、AI 工具、MCP 服务器与代理端口",
        "Scans disk, Node/Python/Git runtimes, AI tools, MCP servers, and local ports",
        "Проверяет диск, Node/Python/Git, ИИ-инструменты, MCP и порты"}}};
  return g;
}

const Group& proxy_group() {
  static const Group g{
      "heal_network_proxy",
      "config",
      {"代理", "死代理", "连不上", "打不开", "proxy", "15721", "3425", "cc-switch", "magpie"},
      {{"检查指向已停止本地代理的配置", "Check configs pointing at a stopped local proxy",
        "Проверить настройки с остановленным локальным прокси"},
       {"先建还原点；仅在适用于你时把这类配置改为经 Tolvane 网关，其余中转设置保持原样",
        "Creates a restore point; points such configs at the Tolvane gateway only where that "
        "applies to you, and otherwise leaves your relay setup as it is",
        "Создаёт точку восстановления; переключает такие настройки на шлюз Tolvane, только "
        "если это применимо к вам, иначе настройки ретранслятора остаются как есть"}}};
  return g;
}

const Group& mcp_group() {
  static const Group g{"manage_mcp_servers",
                       "config",
                       {"mcp", "context7", "playwright"},
                       {{"一键配置 {} MCP 服务器", "Install {} MCP server", "Установить MCP {}"},
                        {"先创建 1 秒快照，再将标准 MCP 配置无损写入 ~/.claude.json",
                         "Creates a 1-second snapshot and installs MCP config into ~/.claude.json",
                         "Создаёт снимок и записывает MCP-сервер в ~/.claude.json"}}};
  return g;
}

const Group& usage_group() {
  static const Group g{"scan_ai_usage_report",
                       "safe",
                       {"战报", "用量", "token", "海报", "report", "usage"},
                       {{"立即扫描本机多工具 AI 用量", "Scan local multi-tool AI usage",
                         "Сканировать локальную статистику ИИ"},
                        {"纯本地统计近 30 天多工具 Token 消耗与缓存省流率",
                         "Offline 30-day token scan across Claude Code, Codex, OpenClaw, etc.",
                         "Локальный подсчёт токенов за 30 дней по всем ИИ-программам"}}};
  return g;
}

const Group& install_group() {
  static const Group g{
      "install_ai_app",
      "config",
      {"安装", "装", "配置", "接入", "修", "install", "setup", "config", "fix", "установ", "настро"},
      {{"一键安装并校准 {}", "Install & calibrate {}", "Установить и настроить {}"},
       {"自动创建 1 秒快照，安装并写入 UTF-8 无 BOM 规范配置",
        "Creates a 1s rollback snapshot and writes clean UTF-8 config",
        "Создаёт снимок отката и применяет чистую конфигурацию"}}};
  return g;
}

// Only ASCII letters are lowered: the keyword lists are written for that.
std::string lower_ascii(std::string_view s) { return text::ascii_lower(s); }

// The catalogue's title of an app in the label's language ("zh", "ru" or
// "en"), else its English title, else the id itself.
std::string app_title(const std::string& app_id, std::string_view lang_key) {
  auto loaded = blueprints::manifest();
  if (!loaded) return app_id;
  const auto& apps = loaded->get().apps;
  const auto it = apps.find(app_id);
  if (it == apps.end()) return app_id;
  const nlohmann::json& title = it->second.title;
  if (title.is_string() && !title.get_ref<const std::string&>().empty()) return title.get<std::string>();
  if (!title.is_object()) return app_id;
  for (const std::string_view key : {lang_key, std::string_view("en")}) {
    const auto t = title.find(key);
    if (t != title.end() && t->is_string() && !t->get_ref<const std::string&>().empty())
      return t->get<std::string>();
  }
  return app_id;
}

class Builder {
 public:
  explicit Builder(std::string_view lang) : lang_(i18n::normalize_ui_lang(lang)) {}

  // The key of the language the labels are written in.
  std::string_view text_lang() const { return i18n::pick_reply_lang(lang_); }

  void add(const Group& g, json params, std::optional<std::string_view> fill = std::nullopt) {
    if (out_.size() >= kMaxSuggestions) return;
    // nlohmann's json object keeps its members in key order, so the key is canonical.
    std::string key = fmt::format("{}:{}", g.op_id, params.dump());
    if (!seen_.insert(std::move(key)).second) return;
    const std::string_view label = g.texts.label.pick(lang_);
    const std::string_view summary = g.texts.summary.pick(lang_);
    SuggestedPcOp op;
    op.op_id = std::string(g.op_id);
    op.label = fill ? fmt::format(fmt::runtime(label), *fill) : std::string(label);
    op.summary = std::string(summary);
    op.params = std::move(params);
    op.risk = std::string(g.risk);
    out_.push_back(std::move(op));
  }

  std::vector<SuggestedPcOp> take() { return std::move(out_); }

 private:
  std::string_view lang_;
  std::set<std::string> seen_;
  std::vector<SuggestedPcOp> out_;
};

}  // namespace

std::vector<SuggestedPcOp> suggest_ops(std::string_view prompt, std::string_view lang,
                                       const std::vector<kb_store::KbSearchHit>& hits) {
  const std::string text = lower_ascii(prompt);
  Builder b(lang);
  if (contains_any(text, upgrade_group().keywords)) {
    const std::string_view tool = first_match_or(text,
                                                 {{"codex", "codex-cli"},
                                                  {"gemini", "gemini-cli"},
                                                  {"opencode", "opencode"},
                                                  {"openclaw", "openclaw"},
                                                  {"aider", "aider"},
                                                  {"claude", "claude-code"},
                                                  {"400k", "claude-code"},
                                                  {"1m", "claude-code"}},
                                                 "all");
    b.add(upgrade_group(), json{{"tool_id", tool}, {"mode", "upgrade_and_optimize"}});
  }
  if (contains_any(text, cleanup_group().keywords)) b.add(cleanup_group(), json{{"mode", "clean"}});
  if (contains_any(text, health_group().keywords)) b.add(health_group(), json::object());
  if (contains_any(text, proxy_group().keywords)) b.add(proxy_group(), json::object());
  if (contains_any(text, mcp_group().keywords)) {
    const std::string_view server = first_match_or(text,
                                                   {{"playwright", "playwright"},
                                                    {"filesystem", "filesystem"},
                                                    {"fetch", "fetch"},
                                                    {"memory", "memory"}},
                                                   "context7");
    b.add(mcp_group(), json{{"action", "install"}, {"server", server}}, server);
  }
  if (contains_any(text, usage_group().keywords)) b.add(usage_group(), json{{"days", 30}});
  if (!hits.empty() && hits.front().blueprint_id && contains_any(text, install_group().keywords)) {
    const std::string& app_id = *hits.front().blueprint_id;
    b.add(install_group(), json{{"app_id", app_id}}, app_title(app_id, b.text_lang()));
  }
  return b.take();
}

}  // namespace tv4::pc_ops
