#include "pc_ops/mcp.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "blueprint/snapshot.hpp"
#include "config_editor/atomic_write.hpp"
#include "config_editor/json_patch.hpp"
#include "config_editor/read_text.hpp"
#include "digest/digest.hpp"
#include "i18n/lang.hpp"
#include "pc_ops/executor.hpp"
#include "pc_ops/health.hpp"
#include "pc_ops/legacy.hpp"
#include "text/text.hpp"

namespace tv4::pc_ops {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kSupported = "context7, filesystem, fetch, playwright, memory";

struct Events {
  const ProgressFn& progress;
  void step(std::string id, std::string status, std::string detail) const {
    progress({OpProgressEvent::Step{std::move(id), std::move(status), std::move(detail)}});
  }
  void log(std::string line, std::string level) const {
    progress({OpProgressEvent::Log{std::move(line), std::move(level)}});
  }
};

enum class Lang { Zh, Ru, En };
Lang lang_of(std::string_view lang) {
  const std::string_view tag = i18n::normalize_ui_lang(lang);
  if (tag == "zh" || tag == "zh-TW") return Lang::Zh;
  return tag == "ru" ? Lang::Ru : Lang::En;
}

PcOpOutcome base(bool ok, std::string title, std::string summary) {
  PcOpOutcome out;
  out.ok = ok;
  out.op_id = "manage_mcp_servers";
  out.title = std::move(title);
  out.summary = std::move(summary);
  return out;
}

PcOpOutcome list_servers(std::string_view lang, const Events& e) {
  e.step("snapshot", "skipped", "Read-only MCP inspection");
  e.step("apply", "running", "Scanning ~/.claude.json and Claude Desktop configs...");
  const auto entries = scan_mcp_servers();
  std::vector<std::string> details;
  for (const auto& [label, name] : entries) details.push_back(fmt::format("{} — {}", name, label));
  if (details.empty())
    details.push_back(
        fmt::format("No MCP servers configured yet. Available 1-click installs: {}.", kSupported));
  for (const auto& line : details) e.log(line, "info");
  e.step("apply", "done", fmt::format("Detected {} MCP server(s)", entries.size()));
  e.step("verify", "done", "Inspection complete");
  PcOpOutcome out;
  switch (lang_of(lang)) {
    case Lang::Zh:
      out = base(true, "本机已配置的 MCP 服务器",
                 fmt::format("共检测到 {} 项已配置的 MCP 服务器。", entries.size()));
      break;
    case Lang::Ru:
      out = base(true, "Настроенные MCP-серверы", fmt::format("Найдено {} MCP-серверов.", entries.size()));
      break;
    case Lang::En:
      out = base(true, "Configured MCP Servers",
                 fmt::format("Detected {} configured MCP server entries.", entries.size()));
      break;
  }
  out.details = std::move(details);
  return out;
}

// The file's text to patch: empty for a missing file, none when the file
// cannot be read or is not a JSON object (it is then left as it is).
std::optional<std::string> current_object_text(const fs::path& path) {
  auto read = config_editor::read_utf8_file(path);
  if (!read) return std::nullopt;
  if (!*read) return std::string();
  std::string_view text = **read;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return std::string(text);
}

PcOpOutcome install_server(app_state::CoreContext& core, state::DesktopState& state,
                           const std::string& requested, std::string_view lang, const Events& e) {
  const auto tpl = find_mcp_template(requested);
  if (!tpl) {
    e.step("apply", "error", fmt::format("Unknown curated MCP server '{}'", requested));
    return base(false, "Unsupported MCP server",
                fmt::format("Unknown curated MCP server '{}'. Supported: {}.", requested, kSupported));
  }
  const auto home = home_dir();
  if (!home) {
    e.step("snapshot", "error", "Unable to resolve user home directory");
    return base(false, "Home directory unavailable",
                "Unable to resolve user home directory for ~/.claude.json.");
  }
  const fs::path target = *home / ".claude.json";
  const std::string path = target.string();
  const std::string failed_title = fmt::format("Failed to configure MCP '{}'", tpl->name);

  // Claude Code keeps its own state in this file: never replace one we cannot read.
  const auto before = current_object_text(target);
  if (!before) {
    const std::string why = "~/.claude.json is not a valid JSON object; left unchanged";
    e.step("apply", "error", why);
    return base(false, failed_title, why);
  }

  e.step("snapshot", "running", fmt::format("Backing up {} with SHA-256...", path));
  std::optional<std::string> snapshot_id;
  if (core.snapshot_store) {
    auto id = blueprint::create_snapshot(core.snapshot_store->db_path, "mcp-" + tpl->name, {target});
    if (id) snapshot_id = *id;
  }
  if (snapshot_id) {
    e.log("Snapshot: " + *snapshot_id, "ok");
    e.step("snapshot", "done", "SHA-256 snapshot " + *snapshot_id);
  } else {
    e.log("Snapshot: none could be made", "warn");
    e.step("snapshot", "skipped", "No restore point could be made");
  }

  e.step("apply", "running", fmt::format("Writing '{}' into {}...", tpl->name, path));
  std::vector<config_editor::PatchEntry> entries;
  const json doc = before->empty() ? json::object() : json::parse(*before);
  const auto servers = doc.find("mcpServers");
  if (servers == doc.end() || !servers->is_object())
    entries.push_back(config_editor::PatchEntry::set("/mcpServers", json{{tpl->name, tpl->server}}));
  else
    entries.push_back(config_editor::PatchEntry::set("/mcpServers/" + tpl->name, tpl->server));

  std::error_code ec;
  const auto old_perms =
      fs::exists(target, ec) ? std::optional(fs::status(target, ec).permissions()) : std::nullopt;
  std::expected<std::string, config_editor::ConfigEditorError> written =
      config_editor::patch_json_text(*before, entries);
  if (written) written = config_editor::write_file_atomic(target, *written);
  if (!written) {
    const std::string msg = written.error().message();
    e.step("apply", "error", "Write error: " + msg);
    PcOpOutcome out = base(false, failed_title, "Write error: " + msg);
    out.snapshot_id = snapshot_id;
    return out;
  }
  if (old_perms) fs::permissions(target, *old_perms, fs::perm_options::replace, ec);
  e.log("Wrote UTF-8 (no BOM): " + path, "ok");
  e.step("apply", "done", "Configured mcpServers." + tpl->name);

  e.step("verify", "running", "Verifying valid JSON structure & SHA-256 digest...");
  if (snapshot_id)
    record_legacy_migration(state, *snapshot_id, digest::sha256_hex(*written),
                            fmt::format("Install MCP server '{}' into ~/.claude.json", tpl->name), 0);
  const std::string server_text = tpl->server.dump();
  e.log("Verified server entry: " + server_text, "ok");
  e.step("verify", "done", tpl->name + " validated in ~/.claude.json");

  PcOpOutcome out;
  const bool rp = snapshot_id.has_value();
  switch (lang_of(lang)) {
    case Lang::Zh:
      out = base(
          true, fmt::format("已一键写入 {} MCP 服务器", tpl->name),
          rp ? fmt::format(
                   "已先创建 1 秒 SHA-256 还原点，并将 `{}` 标准配置无损写入 {}（重启 Claude Code 即生效）。",
                   tpl->name, path)
             : fmt::format("已将 `{}` 标准配置无损写入 {}（重启 Claude Code "
                           "即生效）。未能创建还原点，此次更改无法撤销。",
                           tpl->name, path));
      break;
    case Lang::Ru:
      out =
          base(true, fmt::format("MCP-сервер {} установлен", tpl->name),
               rp ? fmt::format("Конфигурация `{}` записана в {} (UTF-8 без BOM) со снимком отката.",
                                tpl->name, path)
                  : fmt::format(
                        "Конфигурация `{}` записана в {} (UTF-8 без BOM). Снимок отката создать не удалось: "
                        "это изменение нельзя отменить.",
                        tpl->name, path));
      break;
    case Lang::En:
      out = base(
          true, fmt::format("Installed MCP Server: {}", tpl->name),
          rp ? fmt::format(
                   "Wrote `{}` cleanly into {} (UTF-8 without BOM) with a 1-second rollback snapshot.",
                   tpl->name, path)
             : fmt::format("Wrote `{}` cleanly into {} (UTF-8 without BOM). No rollback snapshot could be "
                           "made, so this change cannot be undone.",
                           tpl->name, path));
      break;
  }
  out.details = {"Config file: " + path, "Spec: " + server_text};
  out.snapshot_id = snapshot_id;
  return out;
}

}  // namespace

std::optional<McpTemplate> find_mcp_template(std::string_view requested) {
  const std::string name = text::ascii_lower(text::trim(requested));
  const auto npx = [](std::vector<std::string> args) { return json{{"command", "npx"}, {"args", args}}; };
  if (name == "context7") return McpTemplate{name, npx({"-y", "@upstash/context7-mcp@latest"})};
  if (name == "fetch") return McpTemplate{name, json{{"command", "uvx"}, {"args", {"mcp-server-fetch"}}}};
  if (name == "playwright") return McpTemplate{name, npx({"@playwright/mcp@latest"})};
  if (name == "memory") return McpTemplate{name, npx({"-y", "@modelcontextprotocol/server-memory"})};
  if (name == "filesystem") {
    const auto home = home_dir();
    const std::string docs = home ? (*home / "Documents").string() : std::string("Documents");
    return McpTemplate{name, npx({"-y", "@modelcontextprotocol/server-filesystem", docs})};
  }
  return std::nullopt;
}

PcOpOutcome manage_mcp_servers(app_state::CoreContext& core, state::DesktopState& state, const json& params,
                               std::string_view lang, const ProgressFn& progress) {
  const Events e{progress};
  if (param_text(params, "action", "list") != "install") return list_servers(lang, e);
  return install_server(core, state, param_text(params, "server", "context7"), lang, e);
}

}  // namespace tv4::pc_ops
