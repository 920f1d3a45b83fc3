#include "platform/locations.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "runtime/utf8.hpp"

namespace tv4::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view s = v;
  if (s.empty() || s.front() != '/' || !runtime::is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

fs::path xdg_base(const char* name, std::string_view fallback) {
  if (auto v = absolute_env(name)) return fs::path(*v);
  return home_dir() / fallback;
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
    return std::nullopt;
  } else if (value.starts_with('/')) {
    out = value;
  } else {
    return std::nullopt;
  }
  out = out.lexically_normal();
  if (out == home.lexically_normal() || out.string().find("/../") != std::string::npos) return std::nullopt;
  return out;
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

fs::path home_dir() {
  if (auto h = absolute_env("HOME"); h && !text::is_blank(*h)) return fs::path(*h);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  if (auto t = absolute_env("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

fs::path config_home() { return xdg_base("XDG_CONFIG_HOME", ".config"); }
fs::path data_home() { return xdg_base("XDG_DATA_HOME", ".local/share"); }
fs::path cache_home() { return xdg_base("XDG_CACHE_HOME", ".cache"); }
fs::path state_home() { return xdg_base("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> user_dir(UserDir which) {
  std::string_view key;
  switch (which) {
    case UserDir::desktop: key = "XDG_DESKTOP_DIR"; break;
    case UserDir::download: key = "XDG_DOWNLOAD_DIR"; break;
    case UserDir::documents: key = "XDG_DOCUMENTS_DIR"; break;
  }
  auto text = fsio::read_all(config_home() / "user-dirs.dirs");
  if (!text || text->size() > 64 * 1024) return std::nullopt;
  const fs::path home = home_dir();
  std::string_view rest = *text;
  std::optional<fs::path> found;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (auto p = parse_user_dir_line(line, key, home)) found = std::move(p);
  }
  return found;
}

fs::path default_data_dir() {
  if constexpr (current_os() == Os::linux_os) return data_home() / "tolvane";
  return home_dir() / "Library" / "Application Support" / "TV4";
}

fs::path legacy_data_dir() { return home_dir() / "Library" / "Application Support" / "TV4"; }

}  // namespace tv4::platform
