/*
 * Finds the hosts that each supported tool is configured to talk to, and picks out the tools with
 * at least one host that is neither local nor official. scan_own_endpoints maps a tool id to one
 * scanner, which reads that tool's configuration, takes the URLs from it and turns them into hosts
 * through endpoint_host with the gateway port. A file that is missing or cannot be parsed
 * contributes no endpoints instead of raising an error. list_own_endpoint_tools runs the scanners
 * over kScannedTools and applies the local and official filters, so the scanners themselves report
 * such hosts too.
 */
#include "own_endpoint/scan.hpp"

#include <toml++/toml.h>

#include <algorithm>

#include "own_endpoint/relay_settings.hpp"
#include "platform/locations.hpp"
#include "text/text.hpp"

namespace tv4::own_endpoint {

namespace fs = std::filesystem;

namespace {

// Matched exactly, with case, against both Codex provider ids and Zed's language model keys, so a
// change here affects both scanners.
constexpr std::array<std::string_view, 3> kLocalProviders = {"ollama", "oss", "lmstudio"};

bool is_local_provider(std::string_view id) {
  return std::find(kLocalProviders.begin(), kLocalProviders.end(), id) != kLocalProviders.end();
}

// A missing key and a value of another type both give none, so callers treat a mistyped entry as
// absent.
std::optional<std::string> toml_text(const toml::node* node) {
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  return std::nullopt;
}

// The result points into `obj`, so the parsed document must stay alive while it is used. Null
// covers a non-object, a missing key and a value that is not a string.
const std::string* json_text(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const json::Value* v = obj.find(key);
  if (v == nullptr || !v->is_string()) return nullptr;
  return &v->as_string();
}

const json::Value* json_member(const json::Value& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

// A URL for which endpoint_host gives no host adds nothing, so an empty result does not prove that
// no URL was configured.
void add_host(std::vector<OwnEndpoint>& out, std::string_view url, std::uint16_t port, bool local) {
  if (auto host = endpoint_host(url, port)) out.push_back({std::move(*host), local});
}

std::vector<OwnEndpoint> scan_claude(const ToolEnv& env, std::uint16_t port) {
  std::vector<OwnEndpoint> out;
  for (const auto& s : collect_relay_settings(env).settings) {
    if (s.tool != "claude-code" || s.name != "ANTHROPIC_BASE_URL") continue;
    // The value still holds an unevaluated expression, so no host can be taken from it; the
    // placeholder keeps the setting visible to the caller.
    if (s.dynamic) {
      out.push_back({"(shell)", false});
    } else {
      add_host(out, s.value, port, false);
    }
  }
  return out;
}

std::vector<OwnEndpoint> scan_codex(const ToolEnv& env, std::uint16_t port) {
  std::vector<OwnEndpoint> out;
  const auto text = read_small_text(codex_home(env) / "config.toml");
  if (!text) return out;
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return out;
  }
  std::optional<std::string> provider;
  // The active profile's model_provider wins over the top-level one. A profile that is missing, or
  // that sets no provider, leaves `provider` empty and falls through to the root key.
  if (const auto profile = toml_text(root.get("profile"))) {
    if (const auto* profiles = root.get_as<toml::table>("profiles")) {
      if (const auto* p = profiles->get_as<toml::table>(*profile))
        provider = toml_text(p->get("model_provider"));
    }
  }
  if (!provider) provider = toml_text(root.get("model_provider"));
  if (!provider) provider = "openai";
  const bool local = is_local_provider(*provider);
  // This provider takes its URL from a root key, not from a model_providers table. Without that
  // key nothing is reported.
  if (*provider == "openai") {
    if (const auto url = toml_text(root.get("openai_base_url"))) add_host(out, *url, port, local);
    return out;
  }
  const auto* providers = root.get_as<toml::table>("model_providers");
  const auto* table = providers ? providers->get_as<toml::table>(*provider) : nullptr;
  // A provider with no table has no URL to read, so its bare id stands in for a host. For example,
  // "ollama" is reported as local, while an unknown id counts as an endpoint of the user's own.
  if (table == nullptr) {
    out.push_back({*provider, local});
  } else if (const auto url = toml_text(table->get("base_url"))) {
    add_host(out, *url, port, local);
  }
  return out;
}

std::vector<OwnEndpoint> scan_opencode(const ToolEnv& env, std::uint16_t port) {
  std::vector<fs::path> files;
  std::vector<fs::path> dirs;
  if (const auto xdg = env_lookup(env, "XDG_CONFIG_HOME")) dirs.push_back(fs::path(*xdg) / "opencode");
  dirs.push_back(env.home / ".config" / "opencode");
  for (const auto& d : dirs)
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"}) files.push_back(d / name);
  if (const auto named = env_lookup(env, "OPENCODE_CONFIG")) files.emplace_back(*named);

  std::vector<OwnEndpoint> out;
  // Every file found is scanned and none shadows another, so the same host can appear more than
  // once.
  for (const auto& file : files) {
    const auto doc = read_jsonc_file(file);
    if (!doc) continue;
    const json::Value* providers = json_member(*doc, "provider");
    if (providers == nullptr || !providers->is_object()) continue;
    for (const auto& member : providers->members()) {
      const json::Value* options = json_member(member.value, "options");
      if (options == nullptr) continue;
      const std::string* url = json_text(*options, "baseURL");
      if (url == nullptr) continue;
      const auto open = url->find("{env:");
      if (open == std::string::npos) {
        if (auto host = endpoint_host(*url, port)) out.push_back({*host, is_loopback_host(*host)});
        continue;
      }
      const auto close = url->find('}', open + 5);
      if (close == std::string::npos) continue;
      const std::string name(text::trim(std::string_view(*url).substr(open + 5, close - open - 5)));
      if (const auto v = env_lookup(env, name)) {
        const std::string expanded = url->substr(0, open) + *v + url->substr(close + 1);
        if (auto host = endpoint_host(expanded, port)) out.push_back({*host, is_loopback_host(*host)});
      } else {
        // The variable has no value, so the host stays unknown; marking it non-local makes the
        // tool count as having its own endpoint.
        out.push_back({"(env)", false});
      }
    }
  }
  return out;
}

std::vector<OwnEndpoint> scan_vscode(const ToolEnv& env, std::uint16_t port) {
  std::vector<OwnEndpoint> out;
  const auto doc = read_jsonc_file(app_config_dir(env) / "Code" / "User" / "settings.json");
  if (!doc) return out;
  const json::Value* vars = json_member(*doc, "claudeCode.environmentVariables");
  if (vars == nullptr || !vars->is_array()) return out;
  for (const auto& item : vars->items()) {
    const std::string* name = json_text(item, "name");
    const std::string* value = json_text(item, "value");
    if (name != nullptr && value != nullptr && *name == "ANTHROPIC_BASE_URL")
      add_host(out, *value, port, false);
  }
  return out;
}

std::vector<OwnEndpoint> scan_zed(const ToolEnv& env, std::uint16_t port) {
  std::vector<OwnEndpoint> out;
  // A catalogue install under an APPDATA (the sandbox's) writes Zed's
  // Windows place; Zed itself reads its own.
  std::vector<fs::path> files;
  if (auto appdata = env_lookup(env, "APPDATA"))
    files.push_back(fs::path(*appdata) / "Zed" / "settings.json");
  // Both places can be the same path, and the comparison keeps that file from being scanned twice.
  // The empty() test must come first, because front() on an empty vector is undefined.
  if (fs::path own = platform::zed_config_dir(platform_env(env)) / "settings.json";
      files.empty() || files.front() != own)
    files.push_back(std::move(own));
  for (const fs::path& file : files) {
    const auto doc = read_jsonc_file(file);
    if (!doc) continue;
    const json::Value* models = json_member(*doc, "language_models");
    if (models == nullptr || !models->is_object()) continue;
    for (const auto& m : models->members()) {
      const std::string& name = m.name;
      const json::Value& value = m.value;
      const bool local = is_local_provider(name);
      // This key holds a further level of named entries, each with its own api_url; the other
      // providers carry api_url directly.
      if (name == "openai_compatible") {
        if (!value.is_object()) continue;
        for (const auto& entry : value.members()) {
          if (const std::string* url = json_text(entry.value, "api_url")) add_host(out, *url, port, local);
        }
      } else if (const std::string* url = json_text(value, "api_url")) {
        add_host(out, *url, port, local);
      }
    }
  }
  return out;
}

// Compares after trimming, lower-casing and dropping trailing dots, so "API.OpenAI.com." matches
// "api.openai.com".
bool is_official_host(std::string_view host) {
  std::string h = text::ascii_lower(text::trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return std::find(kOfficialApiHosts.begin(), kOfficialApiHosts.end(), h) != kOfficialApiHosts.end();
}

}  // namespace

std::vector<OwnEndpoint> scan_own_endpoints(std::string_view tool_id, const ToolEnv& env,
                                            std::uint16_t port) {
  if (tool_id == "claude-code") return scan_claude(env, port);
  if (tool_id == "codex-cli" || tool_id == "codex-desktop") return scan_codex(env, port);
  if (tool_id == "opencode") return scan_opencode(env, port);
  if (tool_id == "vscode-claude") return scan_vscode(env, port);
  if (tool_id == "zed") return scan_zed(env, port);
  return {};
}

std::vector<std::string> list_own_endpoint_tools(const ToolEnv& env, std::uint16_t port) {
  std::vector<std::string> out;
  for (std::string_view tool : kScannedTools) {
    const auto endpoints = scan_own_endpoints(tool, env, port);
    // The placeholders "(shell)" and "(env)" are non-local and match no official host, so a tool
    // whose endpoint cannot be resolved is listed too.
    if (std::any_of(endpoints.begin(), endpoints.end(),
                    [](const OwnEndpoint& e) { return !e.local && !is_official_host(e.host); }))
      out.emplace_back(tool);
  }
  return out;
}

std::vector<std::string> scan_own_endpoint_tools(const app_state::CoreContext& core) {
  if (core.endpoint_scanner) return core.endpoint_scanner(core);
  return list_own_endpoint_tools(tool_environment(core.sandbox_dir, core.scan_real_home), core.gateway_port);
}

}  // namespace tv4::own_endpoint
