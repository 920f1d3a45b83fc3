#include "own_endpoint/host_tools.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "app/text.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "fsio/fs.hpp"
#include "local_gateway/upstream.hpp"
#include "own_endpoint/tool_env.hpp"
#include "platform/locations.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::own_endpoint {

namespace fs = std::filesystem;

namespace {

// Home, the Windows variables' folders and /Applications; on Linux also each
// tool's own folder as the platform layer answers it.
enum class Base {
  Home,
  Local,
  Roaming,
  Apps,
  ClaudeCode,
  CodexHome,
  CherryStudio,
  VsCodeUser,
  OpenCode,
  Zed
};
enum class Test { File, Dir, Exists };

struct Location {
  Base base;
  const char* rel;
  Test test;
};

struct Runtime {
  const char* name;
  std::vector<std::string_view> candidates;
};

struct ToolRow {
  const char* app_id;
  std::vector<std::string_view> path_names;  // a PATH search first
  std::vector<Location> program;             // then these, first that passes
  std::vector<Location> config;
};

constexpr bool kLinux = platform::current_os() == platform::Os::linux_os;

const std::vector<Runtime>& runtime_table() {
  static const std::vector<Runtime> rows = kLinux ? std::vector<Runtime>{
      {"Node", {"node"}}, {"Git", {"git"}}, {"uv", {"uv"}}, {"VS Code", {"code"}},
  } : std::vector<Runtime>{
      {"Node", {"node.exe", "node"}}, {"Git", {"git.exe", "git"}},
      {"uv", {"uv.exe", "uv"}},       {"VS Code", {"code.cmd", "code.exe", "code"}},
      {"winget", {"winget.exe"}},
  };
  return rows;
}

// Windows and macOS: the Windows variables' folders and the application bundles.
const std::vector<ToolRow>& windows_macos_table() {
  static const std::vector<ToolRow> rows = {
      {"claude-code",
       {"claude.cmd", "claude.exe", "claude"},
       {},
       {{Base::Home, ".claude/settings.json", Test::File}}},
      {"codex-cli",
       {"codex.cmd", "codex.exe", "codex"},
       {},
       {{Base::Home, ".codex/config.toml", Test::File}}},
      {"claude-desktop",
       {},
       {{Base::Local, "AnthropicClaude/claude.exe", Test::File}, {Base::Apps, "Claude.app", Test::Exists}},
       {{Base::Roaming, "Claude/claude_desktop_config.json", Test::File}}},
      {"cherry-studio",
       {},
       {{Base::Local, "Programs/Cherry Studio/Cherry Studio.exe", Test::File},
        {Base::Apps, "Cherry Studio.app", Test::Exists}},
       {{Base::Roaming, "CherryStudio", Test::Dir}}},
      {"vscode-claude",
       {"code.cmd", "code.exe", "code"},
       {},
       {{Base::Roaming, "Code/User/settings.json", Test::File}}},
      {"opencode",
       {"opencode.exe", "opencode.cmd", "opencode"},
       {},
       {{Base::Home, ".config/opencode/opencode.json", Test::File}}},
      {"openclaw",
       {"openclaw.cmd", "openclaw.exe", "openclaw"},
       {},
       {{Base::Home, ".openclaw/config.json", Test::File}}},
      {"zed",
       {},
       {{Base::Local, "Programs/Zed/Zed.exe", Test::File}, {Base::Apps, "Zed.app", Test::Exists}},
       {{Base::Roaming, "Zed/settings.json", Test::File}}},
      {"trae",
       {},
       {{Base::Local, "Programs/Trae/Trae.exe", Test::File}, {Base::Apps, "Trae.app", Test::Exists}},
       {{Base::Roaming, "Trae/User/settings.json", Test::File}}},
  };
  return rows;
}

// Linux: the commands as the tools' Linux packages and install scripts name
// them, and their files where the Linux builds read them. Tools the
// catalogue does not make for Linux have no row.
const std::vector<ToolRow>& linux_table() {
  static const std::vector<ToolRow> rows = {
      {"claude-code", {"claude"}, {}, {{Base::ClaudeCode, "settings.json", Test::File}}},
      {"codex-cli", {"codex"}, {}, {{Base::CodexHome, "config.toml", Test::File}}},
      {"cherry-studio", {"cherry-studio"}, {}, {{Base::CherryStudio, "", Test::Dir}}},
      {"vscode-claude", {"code"}, {}, {{Base::VsCodeUser, "settings.json", Test::File}}},
      {"opencode",
       {"opencode"},
       {{Base::Home, ".opencode/bin/opencode", Test::File}},
       {{Base::OpenCode, "opencode.json", Test::File}, {Base::OpenCode, "opencode.jsonc", Test::File}}},
      {"openclaw",
       {"openclaw"},
       {},
       {{Base::Home, ".openclaw/openclaw.json", Test::File},
        {Base::Home, ".openclaw/config.json", Test::File}}},
      // zed.dev's script links ~/.local/bin/zed; distribution packages call it zeditor.
      {"zed",
       {"zed", "zeditor"},
       {{Base::Home, ".local/zed.app/bin/zed", Test::File}},
       {{Base::Zed, "settings.json", Test::File}}},
  };
  return rows;
}

// A variable counts when it is set, valid Unicode and not blank; its value is used untrimmed.
std::optional<fs::path> counted_var(const char* name) {
  const auto v = app::env_utf8(name);
  if (!v || app::trim(*v).empty()) return std::nullopt;
  return fs::path(*v);
}

struct Bases {
  std::optional<fs::path> home, local, roaming;
  std::map<Base, fs::path> tools;  // Linux: each tool's folder
  fs::path apps;
};

bool passes(const fs::path& p, Test test) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  switch (test) {
    case Test::File: return S_ISREG(st.st_mode);
    case Test::Dir: return S_ISDIR(st.st_mode);
    case Test::Exists: return true;
  }
  return false;
}

std::optional<fs::path> first_location(const std::vector<Location>& locations, const Bases& bases) {
  for (const Location& l : locations) {
    std::optional<fs::path> base;
    switch (l.base) {
      case Base::Home: base = bases.home; break;
      case Base::Local: base = bases.local; break;
      case Base::Roaming: base = bases.roaming; break;
      case Base::Apps: base = bases.apps; break;
      default:
        if (auto it = bases.tools.find(l.base); it != bases.tools.end()) base = it->second;
    }
    if (!base) continue;
    const fs::path p = *l.rel ? *base / l.rel : *base;
    if (passes(p, l.test)) return p;
  }
  return std::nullopt;
}

std::string path_text(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

}  // namespace

std::optional<fs::path> find_tool_on_path(std::span<const std::string_view> names) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const auto colon = rest.find(':');
    const fs::path dir(std::string(rest.substr(0, colon)));
    for (std::string_view name : names) {
      const fs::path candidate = dir / name;
      if (passes(candidate, Test::File)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

void record_host_tool(std::map<std::string, state::DetectedHostTool>& tools, const std::string& app_id,
                      const std::optional<fs::path>& program, const std::optional<fs::path>& config) {
  if (!program && !config) return;
  std::string mode = "official";
  if (config) {
    auto bytes = fsio::read_regular_file(*config);
    if (!bytes || !text::is_valid_utf8(*bytes)) {
      mode = "unconfigured";
    } else {
      const std::string api_host =
          text::ascii_lower(endpoints::address_host(endpoints::endpoint_settings().relay_api_endpoint));
      const std::string lower = text::ascii_lower(*bytes);
      if (lower.find(api_host) != std::string::npos || lower.find("127.0.0.1:15790") != std::string::npos) {
        mode = "tv4";
      } else if (lower.find("base_url") != std::string::npos || lower.find("baseurl") != std::string::npos ||
                 lower.find("api_key") != std::string::npos) {
        mode = "byok";
      }
    }
  }
  tools.insert_or_assign(app_id,
                         state::DetectedHostTool{app_id, true, std::move(mode),
                                                 program ? std::optional(path_text(*program)) : std::nullopt,
                                                 config ? std::optional(path_text(*config)) : std::nullopt});
}

void detect_host_tools(state::DesktopState& state, const fs::path& applications_root) {
  Bases bases;
  if (kLinux) {
    // Linux programs read HOME and the XDG variables, never the Windows ones;
    // without a home that counts, no configuration is probed.
    bases.home = counted_var("HOME");
    if (bases.home) {
      platform::Env env = platform::process_env();
      env.home = *bases.home;
      bases.tools = {{Base::ClaudeCode, platform::claude_code_dir(env)},
                     {Base::CodexHome, platform::codex_home(env)},
                     {Base::CherryStudio, platform::cherry_studio_dir(env)},
                     {Base::VsCodeUser, platform::vscode_user_dir(env)},
                     {Base::OpenCode, platform::opencode_config_dir(env)},
                     {Base::Zed, platform::zed_config_dir(env)}};
    }
  } else {
    bases.home = counted_var("USERPROFILE");
    if (!bases.home) bases.home = counted_var("HOME");
    bases.local = counted_var("LOCALAPPDATA");
    bases.roaming = counted_var("APPDATA");
  }
  bases.apps = applications_root;

  std::vector<std::string> runtimes;
  for (const Runtime& r : runtime_table()) {
    if (find_tool_on_path(r.candidates)) runtimes.emplace_back(r.name);
  }

  std::map<std::string, state::DetectedHostTool> tools;
  for (const ToolRow& row : kLinux ? linux_table() : windows_macos_table()) {
    auto program = row.path_names.empty() ? std::nullopt : find_tool_on_path(row.path_names);
    if (!program) program = first_location(row.program, bases);
    const auto config = first_location(row.config, bases);
    record_host_tool(tools, row.app_id, program, config);
    // Codex desktop shares the command-line tool's files, and only counts with
    // its configuration on a system it is made for.
    if (!kLinux && std::string_view(row.app_id) == "codex-cli" && config)
      record_host_tool(tools, "codex-desktop", program, config);
  }
  state.detected_runtimes = std::move(runtimes);
  state.detected_host_tools = std::move(tools);
}

}  // namespace tv4::own_endpoint
