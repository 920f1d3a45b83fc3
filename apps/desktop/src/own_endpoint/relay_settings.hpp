#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "own_endpoint/sources.hpp"
#include "own_endpoint/tool_env.hpp"

namespace tv4::own_endpoint {

struct CodexProvider {
  std::string env_key;
  std::string provider;
  bool operator==(const CodexProvider&) const = default;
};

struct RelaySetting {
  std::string name;
  std::string value;
  std::string location;
  std::optional<std::string> provider;
  std::string tool;  // "claude-code" or "codex-cli"
  bool dynamic = false;
  SourceKind kind = SourceKind::ProcessEnv;
  bool operator==(const RelaySetting&) const = default;
};

struct ProxyDefinition {
  std::string name;
  std::string value;
  std::string location;
  bool dynamic = false;
  SourceKind kind = SourceKind::ProcessEnv;
  bool operator==(const ProxyDefinition&) const = default;
};

struct ShellNote {
  std::string code;  // "shell.bash_syntax_in_powershell" or "shell.export_space"
  std::string location;
  unsigned line = 0;
  bool operator==(const ShellNote&) const = default;
};

// Every relay base URL, key, key helper and proxy definition that Claude Code
// and Codex would see, in collection order.
struct RelaySettings {
  std::vector<CodexProvider> providers;
  std::vector<RelaySetting> settings;
  std::vector<ProxyDefinition> proxy_definitions;
  std::vector<ShellNote> shell_notes;
};

// Blocking; never fails. Reads the files afresh on every call.
RelaySettings collect_relay_settings(const own_endpoint::ToolEnv& env);

std::optional<std::string_view> relay_var_name(std::string_view name, bool case_insensitive);
std::string_view tool_of_var(std::string_view canonical);
bool is_proxy_var(std::string_view name, bool case_insensitive);
// Names whose value must be masked: "env_key:…" or a last segment holding KEY or TOKEN.
bool is_secret_name(std::string_view name);

}  // namespace tv4::own_endpoint
