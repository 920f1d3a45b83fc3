/*
 * Resolves per-user folders and the settings locations of several tools. Most functions take an
 * Env holding the system, the home folder and a variable look-up, and derive paths from it by way
 * of the XDG bases or app_config_base. The overloads without an Env build one from the running
 * process on each call, so later changes to the environment are seen. Apart from reading
 * user-dirs.dirs and the account entry, the code just composes paths and does not check that they
 * exist.
 */
#include "platform/locations.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fsio/fs.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::platform {

namespace fs = std::filesystem;

namespace {

// A value that is not valid UTF-8 counts as unset. The copy matters because the text behind getenv
// can change with a later change to the environment.
std::optional<std::string> process_var(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A relative value is ignored, as the XDG rules ask, since its meaning would depend on the current
// directory. The value is not trimmed, unlike in Env::get.
std::optional<std::string> absolute_var(const Env& env, std::string_view name) {
  if (!env.var) return std::nullopt;
  auto v = env.var(name);
  if (!v || v->empty() || v->front() != '/' || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

fs::path xdg_base(const Env& env, std::string_view name, std::string_view fallback) {
  if (auto v = absolute_var(env, name)) return fs::path(*v);
  return env.home / fallback;
}

// One line of user-dirs.dirs: XDG_DESKTOP_DIR="$HOME/Desktop". The file is
// written by xdg-user-dirs-update in this quoted form only.
std::optional<fs::path> parse_user_dir_line(std::string_view line, std::string_view key,
                                            const fs::path& home) {
  line = text::trim(line);
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  line = text::trim(line);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  line = text::trim(line);
  if (line.size() < 2 || line.front() != '"' || line.back() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i + 1 < line.size(); ++i) {
    if (line[i] == '\\' && i + 2 < line.size()) ++i;
    value += line[i];
  }
  fs::path out;
  if (value.starts_with("$HOME/")) {
    out = home / value.substr(6);
  } else if (value == "$HOME") {
    // In this file the bare home folder is the usual way to mark a directory as disabled.
    return std::nullopt;
  } else if (value.starts_with('/')) {
    out = value;
  } else {
    return std::nullopt;
  }
  // A ".." anywhere could lead out of where the entry claims to point.
  for (const auto& part : out) {
    // Has to run before lexically_normal, which would fold "a/../b" into "b" and hide the "..".
    if (part == "..") return std::nullopt;
  }
  out = out.lexically_normal();
  if (out.filename().empty()) out = out.parent_path();  // "$HOME/Desktop/"
  // Catches forms that reduce to home or the root only after normalizing, such as "$HOME/." or
  // "/".
  if (out == home.lexically_normal() || out.relative_path().empty()) return std::nullopt;
  return out;
}

// Whether the line sets `key` (and not a longer name that starts with it).
bool assigns(std::string_view line, std::string_view key) {
  line = text::trim(line);
  if (!line.starts_with(key)) return false;
  // With the key XDG_DESKTOP_DIR, a line for XDG_DESKTOP_DIR_OLD leaves "_OLD=..." and is refused.
  return text::trim(line.substr(key.size())).starts_with('=');
}

}  // namespace

std::string_view os_name(Os os) {
  switch (os) {
    case Os::linux_os: return "linux";
    case Os::macos: return "macos";
    case Os::windows: return "windows";
  }
  return "linux";
}

// Compares through os_name, so the two directions can't drift apart. Case matters, and an unknown
// name gives nullopt.
std::optional<Os> os_from_name(std::string_view name) {
  for (Os os : {Os::linux_os, Os::macos, Os::windows}) {
    if (os_name(os) == name) return os;
  }
  return std::nullopt;
}

// Blank values count as unset, so a result is never empty. Relative paths are not filtered out
// here.
std::optional<std::string> Env::get(std::string_view name) const {
  if (!var) return std::nullopt;
  auto v = var(name);
  if (!v) return std::nullopt;
  const std::string_view t = text::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Tries HOME, the account entry, TMPDIR and then /tmp, so the result is an absolute path in each
// case.
fs::path home_dir() {
  if (auto h = process_var("HOME"); h && !h->empty() && h->front() == '/') return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf, and the path is copied before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/' && text::is_valid_utf8(found->pw_dir)) {
    return fs::path(found->pw_dir);
  }
  if (auto t = process_var("TMPDIR"); t && !t->empty() && t->front() == '/') return fs::path(*t);
  return fs::path("/tmp");
}

Env process_env() { return Env{.os = current_os(), .home = home_dir(), .var = process_var}; }

fs::path config_home(const Env& env) { return xdg_base(env, "XDG_CONFIG_HOME", ".config"); }
fs::path data_home(const Env& env) { return xdg_base(env, "XDG_DATA_HOME", ".local/share"); }
fs::path cache_home(const Env& env) { return xdg_base(env, "XDG_CACHE_HOME", ".cache"); }
fs::path state_home(const Env& env) { return xdg_base(env, "XDG_STATE_HOME", ".local/state"); }
fs::path config_home() { return config_home(process_env()); }
fs::path data_home() { return data_home(process_env()); }
fs::path cache_home() { return cache_home(process_env()); }
fs::path state_home() { return state_home(process_env()); }

std::optional<fs::path> user_dir(UserDir which, const Env& env) {
  std::string_view key;
  switch (which) {
    case UserDir::desktop: key = "XDG_DESKTOP_DIR"; break;
    case UserDir::download: key = "XDG_DOWNLOAD_DIR"; break;
    case UserDir::documents: key = "XDG_DOCUMENTS_DIR"; break;
  }
  auto text = fsio::read_all(config_home(env) / "user-dirs.dirs");
  // A missing, oversized or wrongly encoded file gives no folder; no default name is guessed.
  if (!text || text->size() > 64 * 1024 || !text::is_valid_utf8(*text)) return std::nullopt;
  std::string_view rest = *text;
  std::optional<fs::path> found;
  // As the shell that sources the file would: the last assignment wins.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A later assignment that can't be used also clears an earlier good one, so the last line
    // decides even when it is refused.
    if (assigns(line, key)) found = parse_user_dir_line(line, key, env.home);
  }
  return found;
}

std::optional<fs::path> user_dir(UserDir which) { return user_dir(which, process_env()); }

fs::path default_data_dir() {
  // Linux follows XDG_DATA_HOME; other systems use the fixed folder under Library.
  if constexpr (current_os() == Os::linux_os) return data_home() / "tolvane";
  return legacy_data_dir();
}

fs::path legacy_data_dir() { return home_dir() / "Library" / "Application Support" / "TV4"; }

std::string tilde_path(const fs::path& path) {
  const fs::path home = home_dir().lexically_normal();
  const fs::path p = path.lexically_normal();
  auto h = home.begin();
  auto q = p.begin();
  // Compares whole components, so with home "/home/u" the path "/home/user/x" is not shortened,
  // while "/home/u/x" becomes "~/x". An empty component from a trailing slash on home ends the
  // comparison. A path outside home is returned as passed, not normalized.
  for (; h != home.end() && !h->empty(); ++h, ++q) {
    if (q == p.end() || *q != *h) return path.string();
  }
  std::string out = "~";
  for (; q != p.end(); ++q) {
    if (q->empty()) continue;  // the trailing "" of "dir/"
    out += '/';
    out += q->string();
  }
  return out;
}

// Gives the base relative to home and knows nothing of environment overrides; app_config_base
// applies those.
std::string_view app_config_base_in_home(Os os) {
  switch (os) {
    case Os::windows: return "AppData/Roaming";
    case Os::macos: return "Library/Application Support";
    case Os::linux_os: return ".config";
  }
  return ".config";
}

fs::path app_config_base(const Env& env) {
  if (env.os == Os::linux_os) return config_home(env);
  if (env.os == Os::windows) {
    // APPDATA wins when set; otherwise the path falls through to AppData/Roaming under home.
    if (auto appdata = env.get("APPDATA")) return fs::path(*appdata);
  }
  fs::path out = env.home;
  for (const auto& part : fs::path(app_config_base_in_home(env.os))) out /= part;
  return out;
}

fs::path app_config_dir(const Env& env, std::string_view name) { return app_config_base(env) / name; }

fs::path vscode_user_dir(const Env& env) { return app_config_dir(env, "Code") / "User"; }

fs::path cline_settings_dir(const Env& env) {
  return vscode_user_dir(env) / "globalStorage" / "saoudrizwan.claude-dev" / "settings";
}

// macOS shares the XDG location with Linux here instead of Library/Application Support.
fs::path zed_config_dir(const Env& env) {
  if (env.os == Os::windows) return app_config_dir(env, "Zed");
  return config_home(env) / "zed";
}

fs::path claude_desktop_dir(const Env& env) { return app_config_dir(env, "Claude"); }

// nullopt means there is no such folder for the system, not that it was looked for and not found.
std::optional<fs::path> codex_desktop_dir(const Env& env) {
  if (env.os != Os::macos) return std::nullopt;
  return app_config_dir(env, "Codex");
}

fs::path cherry_studio_dir(const Env& env) { return app_config_dir(env, "CherryStudio"); }

fs::path claude_code_dir(const Env& env) {
  if (auto v = absolute_var(env, "CLAUDE_CONFIG_DIR")) return fs::path(*v);
  return env.home / ".claude";
}

fs::path claude_code_state_file(const Env& env) { return env.home / ".claude.json"; }

fs::path codex_home(const Env& env) {
  // front() is safe to call because Env::get does not return an empty string. A relative value
  // falls back to ".codex" in home.
  if (auto v = env.get("CODEX_HOME"); v && v->front() == '/') return fs::path(*v);
  return env.home / ".codex";
}

fs::path opencode_config_dir(const Env& env) { return config_home(env) / "opencode"; }
fs::path opencode_data_dir(const Env& env) { return data_home(env) / "opencode"; }

fs::path gemini_dir(const Env& env) { return env.home / ".gemini"; }

// Returns candidate files in a fixed order per system without testing whether they exist. On macOS
// the Library path comes before the XDG one, and the ".pip" file in home is last on both macOS and
// Linux.
std::vector<fs::path> pip_config_files(const Env& env) {
  const fs::path legacy = env.home / ".pip" / "pip.conf";
  switch (env.os) {
    case Os::windows: return {app_config_base(env) / "pip" / "pip.ini", env.home / "pip" / "pip.ini"};
    case Os::macos: {
      const fs::path support = env.home / "Library" / "Application Support" / "pip";
      return {support / "pip.conf", config_home(env) / "pip" / "pip.conf", legacy};
    }
    case Os::linux_os: break;
  }
  return {config_home(env) / "pip" / "pip.conf", legacy};
}

}  // namespace tv4::platform
