#include "own_endpoint/relay_settings.hpp"

#include <toml++/toml.h>
#include <algorithm>
#include <array>

#include "text/text.hpp"

namespace tv4::own_endpoint {

namespace {

using own_endpoint::ToolEnv;
using sources::SettingSource;
using sources::VarDefinition;

constexpr std::array<std::string_view, 6> kRelayVars = {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
                                                        "ANTHROPIC_BASE_URL",   "OPENAI_API_KEY",
                                                        "CODEX_API_KEY",        "OPENAI_BASE_URL"};
constexpr std::array<std::string_view, 4> kProxyVars = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "NO_PROXY"};

bool name_matches(std::string_view a, std::string_view b, bool ci) {
  return ci ? text::ascii_iequals(a, b) : a == b;
}

struct CodexEntry {
  std::string id;
  std::optional<std::string> base_url;
  std::optional<std::string> env_key;
};

struct CodexConfig {
  std::optional<std::string> openai_base_url;
  std::vector<CodexEntry> entries;
};

std::optional<std::string> toml_string(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  return std::nullopt;
}

std::optional<CodexConfig> read_codex_config(const ToolEnv& env) {
  const auto text = own_endpoint::read_small_text(own_endpoint::codex_home(env) / "config.toml");
  if (!text) return std::nullopt;
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CodexConfig out;
  out.openai_base_url = toml_string(root.get("openai_base_url"));
  if (const auto* providers = root.get_as<toml::table>("model_providers")) {
    // The table keeps keys sorted; the document order is the order of their sources.
    std::vector<std::pair<toml::source_position, CodexEntry>> found;
    for (const auto& [key, node] : *providers) {
      const auto* table = node.as_table();
      if (table == nullptr) continue;
      CodexEntry e{std::string(key.str()), toml_string(table->get("base_url")),
                   toml_string(table->get("env_key"))};
      found.emplace_back(key.source().begin, std::move(e));
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
      return a.first.line != b.first.line ? a.first.line < b.first.line : a.first.column < b.first.column;
    });
    for (auto& [pos, e] : found) out.entries.push_back(std::move(e));
  }
  return out;
}

struct KeyRecord {
  std::string name;
  std::optional<std::string> provider;
  std::string tool;
};

void record_definition(RelaySettings& out, const SettingSource& src, const VarDefinition& def) {
  if (def.bash_notice) {
    out.shell_notes.push_back({"shell.bash_syntax_in_powershell", src.location, src.line});
    return;
  }
  const bool ci = src.case_insensitive;
  std::vector<KeyRecord> records;
  for (const auto& p : out.providers) {
    if (!name_matches(p.env_key, def.name, ci)) continue;
    records.push_back(
        {is_secret_name(p.env_key) ? p.env_key : "env_key:" + p.env_key, p.provider, "codex-cli"});
  }
  if (const auto canonical = relay_var_name(def.name, ci)) {
    const std::string_view tool = tool_of_var(*canonical);
    if (tool == "claude-code" || records.empty())
      records.insert(records.begin(), KeyRecord{std::string(*canonical), std::nullopt, std::string(tool)});
  }
  const bool path_var =
      name_matches(def.name, "CLAUDE_CONFIG_DIR", ci) || name_matches(def.name, "CODEX_HOME", ci);
  const bool proxy = is_proxy_var(def.name, ci);
  if (records.empty() && !path_var && !proxy) return;
  if (!def.value) {
    out.shell_notes.push_back({"shell.export_space", src.location, src.line});
    return;
  }
  for (const auto& r : records) {
    if (def.value->empty()) continue;
    out.settings.push_back({r.name, *def.value, src.location, r.provider, r.tool, def.dynamic, src.kind});
  }
  if (proxy) {
    const std::string_view trimmed = text::trim(*def.value);
    if (!trimmed.empty())
      out.proxy_definitions.push_back({def.name, std::string(trimmed), src.location, def.dynamic, src.kind});
  }
}

void add_setting(RelaySettings& out, std::string name, std::string value, const std::string& location,
                 std::optional<std::string> provider, const char* tool, SourceKind kind) {
  if (value.empty()) return;
  out.settings.push_back(
      {std::move(name), std::move(value), location, std::move(provider), tool, false, kind});
}

}  // namespace

std::optional<std::string_view> relay_var_name(std::string_view name, bool case_insensitive) {
  for (std::string_view v : kRelayVars)
    if (name_matches(name, v, case_insensitive)) return v;
  return std::nullopt;
}

std::string_view tool_of_var(std::string_view canonical) {
  return canonical.starts_with("ANTHROPIC_") ? "claude-code" : "codex-cli";
}

bool is_proxy_var(std::string_view name, bool case_insensitive) {
  for (std::string_view v : kProxyVars) {
    if (name_matches(name, v, case_insensitive) || name == text::ascii_lower(v)) return true;
  }
  return false;
}

bool is_secret_name(std::string_view name) {
  if (name.starts_with("env_key:")) return true;
  const auto cut = name.find_last_of(".:");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  return last.find("KEY") != std::string_view::npos || last.find("TOKEN") != std::string_view::npos;
}

RelaySettings collect_relay_settings(const ToolEnv& env) {
  RelaySettings out;
  const bool ci = env.os == "windows";

  const std::filesystem::path codex_dir = own_endpoint::codex_home(env);
  const auto codex = read_codex_config(env);
  if (codex) {
    for (const auto& e : codex->entries)
      if (e.env_key) out.providers.push_back({*e.env_key, e.id});
  }

  sources::scan_relay_sources(
      env, [&](const SettingSource& src, const VarDefinition& def) { record_definition(out, src, def); });

  const std::filesystem::path claude_file = own_endpoint::claude_config_dir(env) / "settings.json";
  if (const auto settings = own_endpoint::read_json_file(claude_file); settings && settings->is_object()) {
    const std::string location = sources::display_path(env.home, claude_file);
    if (const auto it = settings->find("apiKeyHelper");
        it != settings->end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty())
      out.settings.push_back(
          {"apiKeyHelper", "", location, std::nullopt, "claude-code", false, SourceKind::ClaudeSettings});
    if (const auto env_it = settings->find("env"); env_it != settings->end() && env_it->is_object()) {
      for (const auto& [key, value] : env_it->items()) {
        if (!value.is_string()) continue;
        const auto& v = value.get_ref<const std::string&>();
        if (is_proxy_var(key, ci)) {
          const std::string_view trimmed = text::trim(v);
          if (!trimmed.empty())
            out.proxy_definitions.push_back(
                {key, std::string(trimmed), location, false, SourceKind::ClaudeSettings});
        }
        if (const auto canonical = relay_var_name(key, ci);
            canonical && tool_of_var(*canonical) == "claude-code")
          add_setting(out, std::string(*canonical), v, location, std::nullopt, "claude-code",
                      SourceKind::ClaudeSettings);
      }
    }
  }

  if (codex) {
    const std::string location = sources::display_path(env.home, codex_dir / "config.toml");
    if (codex->openai_base_url)
      add_setting(out, "openai_base_url", *codex->openai_base_url, location, std::nullopt, "codex-cli",
                  SourceKind::CodexConfig);
    for (const auto& e : codex->entries) {
      if (e.base_url)
        add_setting(out, "model_providers." + e.id + ".base_url", *e.base_url, location, e.id, "codex-cli",
                    SourceKind::CodexConfig);
      if (e.env_key)
        add_setting(out, "model_providers." + e.id + ".env_key", *e.env_key, location, e.id, "codex-cli",
                    SourceKind::CodexConfig);
    }
  }

  const std::filesystem::path auth_file = codex_dir / "auth.json";
  if (const auto auth = own_endpoint::read_json_file(auth_file); auth && auth->is_object()) {
    if (const auto it = auth->find("OPENAI_API_KEY"); it != auth->end() && it->is_string())
      add_setting(out, "auth.json:OPENAI_API_KEY", it->get<std::string>(),
                  sources::display_path(env.home, auth_file), std::nullopt, "codex-cli",
                  SourceKind::CodexAuth);
  }
  return out;
}

}  // namespace tv4::own_endpoint
