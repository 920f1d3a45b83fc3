#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "own_endpoint/tool_env.hpp"

namespace tv4::own_endpoint {

// Where a relay definition was found.
enum class SourceKind : std::uint8_t {
  ProcessEnv = 0,
  WindowsUserEnv = 1,
  WindowsSystemEnv = 2,
  ShellRc = 3,
  PowershellProfile = 4,
  ClaudeSettings = 5,
  CodexConfig = 6,
  CodexAuth = 7,
};
std::string_view source_kind_text(SourceKind kind);

}  // namespace tv4::own_endpoint

namespace tv4::own_endpoint::sources {

using own_endpoint::ToolEnv;

struct SettingSource {
  std::string location;  // a map's kind text, or a file's display_path
  unsigned line = 0;     // 1-based; 0 for an environment map
  SourceKind kind = SourceKind::ProcessEnv;
  bool case_insensitive = false;
};

struct VarDefinition {
  bool bash_notice = false;  // an "export" line in a PowerShell profile
  std::string name;
  std::optional<std::string> value;  // none: an export line with a blank after "="
  bool dynamic = false;              // an expression that is not evaluated
};

using DefinitionFn = std::function<void(const SettingSource&, const VarDefinition&)>;

// The environment maps, the shell start-up files, then the PowerShell
// profiles; one call per definition, in walk order.
void scan_relay_sources(const ToolEnv& env, const DefinitionFn& callback);

// The first definition of `name` that has a value, as a path with home
// prefixes resolved; none when it is dynamic or there is none.
std::optional<std::filesystem::path> lookup_var(const ToolEnv& env, std::string_view name);

// "~/" and the rest below the home directory, else the whole path.
std::string display_path(const std::filesystem::path& home, const std::filesystem::path& path);

// The per-line readers, exposed for the tests of their rules.
void parse_shell_text(std::string_view text, const SettingSource& file, const DefinitionFn& callback);
void parse_powershell_text(std::string_view text, const SettingSource& file, const DefinitionFn& callback);
// A profile's text: UTF-16 with a byte-order mark, or UTF-8; none when skipped.
std::optional<std::string> read_profile_text(const std::filesystem::path& path);

}  // namespace tv4::own_endpoint::sources
