#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Every "where" of the program: the user's folders, the XDG bases, the
// program's own data folder and the places other tools keep their files.
// Modules ask here instead of spelling a location.
namespace tv4::platform {

enum class Os { linux_os, macos, windows };

// The system this build runs on.
constexpr Os current_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::macos;
#else
  return Os::linux_os;
#endif
}

// "linux", "macos" or "windows": the names the catalogue's supported_os uses.
std::string_view os_name(Os os);
inline std::string_view current_os_name() { return os_name(current_os()); }
// The reverse of os_name; none for any other text.
std::optional<Os> os_from_name(std::string_view name);

// HOME when set, valid UTF-8, not blank and absolute; else the password
// database's entry of this user; else the system temporary directory.
std::filesystem::path home_dir();

// What the answers below depend on: the system, the home folder and the
// environment's variables. The process's own by default; tests and the
// sandbox pass theirs.
struct Env {
  Os os = current_os();
  std::filesystem::path home;
  // The variable's value, or none when it is unset. Empty: nothing is set.
  std::function<std::optional<std::string>(std::string_view)> var;

  // The variable's value with white space trimmed; none when unset or blank.
  std::optional<std::string> get(std::string_view name) const;
};
// current_os(), home_dir() and the process environment (values that are not
// valid UTF-8 count as unset).
Env process_env();

// The XDG base directories: the variable when it is set to an absolute path,
// else its standard default below the home directory (.config, .local/share,
// .cache, .local/state).
std::filesystem::path config_home();
std::filesystem::path data_home();
std::filesystem::path cache_home();
std::filesystem::path state_home();
std::filesystem::path config_home(const Env& env);
std::filesystem::path data_home(const Env& env);
std::filesystem::path cache_home(const Env& env);
std::filesystem::path state_home(const Env& env);

// The XDG user directories of user-dirs.dirs (under config_home()). Only an
// entry that names an absolute path or one below $HOME counts, and only when
// it is not the home directory itself (the file's way of saying "unset").
enum class UserDir { desktop, download, documents };
std::optional<std::filesystem::path> user_dir(UserDir which);
std::optional<std::filesystem::path> user_dir(UserDir which, const Env& env);

// The folder of the program's own files when neither TV4_DATA_DIR nor
// --data-dir names one: data_home()/tolvane on Linux.
std::filesystem::path default_data_dir();

// Where earlier builds kept that folder on every system
// (~/Library/Application Support/TV4); only for moving it.
std::filesystem::path legacy_data_dir();

// The path as the user would write it: "~/..." below home_dir(), "~" for
// the home itself, else the path unchanged. For texts shown to the user.
std::string tilde_path(const std::filesystem::path& path);

// ---- Other tools' own places ----------------------------------------------
// Each answer is the place the tool itself reads on env.os; sources are named
// in tests/core/platform/locations_test.cpp.

// The base under which desktop (Electron) applications keep their per-user
// settings, Electron's appData: config_home() on Linux (APPDATA means
// nothing to a Linux program), ~/Library/Application Support on macOS, and
// APPDATA, else %USERPROFILE%/AppData/Roaming, on Windows.
std::filesystem::path app_config_base(const Env& env);
// app_config_base(env)/name: such an application's own folder.
std::filesystem::path app_config_dir(const Env& env, std::string_view name);

// The base relative to the home that app_config_base gives without APPDATA
// and XDG_CONFIG_HOME: "AppData/Roaming", "Library/Application Support" or
// ".config". For tables of home-relative paths.
std::string_view app_config_base_in_home(Os os);

// Visual Studio Code's user folder (settings.json, globalStorage/).
std::filesystem::path vscode_user_dir(const Env& env);
// Cline's settings folder inside VS Code's global storage.
std::filesystem::path cline_settings_dir(const Env& env);
// Zed's folder of settings.json: config_home()/zed on Linux and macOS,
// APPDATA/Zed on Windows.
std::filesystem::path zed_config_dir(const Env& env);
// Claude Desktop's folder of claude_desktop_config.json. There is no Linux
// build; a Linux answer is where its Electron shell would keep it.
std::filesystem::path claude_desktop_dir(const Env& env);
// Codex Desktop's own folder; none on Linux, where it has no build and
// keeps nothing apart from the Codex home.
std::optional<std::filesystem::path> codex_desktop_dir(const Env& env);
// Cherry Studio's folder of config.json.
std::filesystem::path cherry_studio_dir(const Env& env);
// Claude Code's folder (settings.json): CLAUDE_CONFIG_DIR when absolute,
// else ~/.claude.
std::filesystem::path claude_code_dir(const Env& env);
// Claude Code's state file ~/.claude.json (MCP servers, onboarding).
std::filesystem::path claude_code_state_file(const Env& env);
// The Codex home (config.toml, auth.json, sessions/): CODEX_HOME when
// absolute, else ~/.codex.
std::filesystem::path codex_home(const Env& env);
// OpenCode's folder of opencode.json(c): config_home()/opencode on every
// system; its data (auth.json) in data_home()/opencode.
std::filesystem::path opencode_config_dir(const Env& env);
std::filesystem::path opencode_data_dir(const Env& env);
// Gemini CLI's folder ~/.gemini (settings.json; Antigravity keeps its
// transcripts below it too).
std::filesystem::path gemini_dir(const Env& env);
// pip's per-user configuration files: the current one first, then the
// legacy one it still reads.
std::vector<std::filesystem::path> pip_config_files(const Env& env);

}  // namespace tv4::platform
