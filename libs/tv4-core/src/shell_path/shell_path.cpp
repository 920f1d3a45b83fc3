#include "shell_path/shell_path.hpp"
#include "text/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/locations.hpp"
#include "runtime/process.hpp"
#include "text/utf8.hpp"

namespace tv4::shell_path {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kCaptureLimit{3};

std::optional<std::string> usable_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  const std::string_view s = v;
  if (!text::is_valid_utf8(s)) return std::nullopt;
  if (text::is_blank(s)) return std::nullopt;
  return std::string(s);
}

std::string join_dir(const fs::path& home, std::string_view rel) { return (home / rel).string(); }

}  // namespace

fs::path home_dir() {
  if (auto h = usable_env("HOME")) return *h;
  if (auto h = usable_env("USERPROFILE")) return *h;
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::vector<std::string> user_bin_dirs(const fs::path& home) {
  std::vector<std::string> dirs;
  for (std::string_view rel : {".local/bin", ".npm-global/bin", ".bun/bin", ".volta/bin", ".opencode/bin",
                               ".claude/local", ".tv4/bin"}) {
    dirs.push_back(join_dir(home, rel));
  }
  // pnpm's home (PNPM_HOME unset): ~/Library/pnpm on macOS, the XDG data base's pnpm elsewhere.
  platform::Env env = platform::process_env();
  env.home = home;
  dirs.push_back(env.os == platform::Os::macos ? join_dir(home, "Library/pnpm")
                                               : (platform::data_home(env) / "pnpm").string());
  dirs.push_back(join_dir(home, "AppData/Roaming/npm"));
  std::vector<std::string> nvm;
  std::error_code ec;
  for (fs::directory_iterator it(home / ".nvm" / "versions" / "node", ec), end; !ec && it != end;
       it.increment(ec)) {
    nvm.push_back((it->path() / "bin").string());
  }
  // Byte order of the names, not version order: v9 sorts after v22.
  std::sort(nvm.begin(), nvm.end(), std::greater<>());
  dirs.insert(dirs.end(), nvm.begin(), nvm.end());
  return dirs;
}

std::vector<std::string> well_known_bin_dirs() {
  return {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
}

void split_unique(std::vector<std::string>& list, std::set<std::string>& seen, std::string_view value) {
  for (;;) {
    const auto colon = value.find(':');
    const std::string entry(value.substr(0, colon));
    if (!entry.empty() && seen.insert(entry).second) list.push_back(entry);
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
}

std::optional<std::string> capture_login_path() {
  const char* shell_env = std::getenv("SHELL");
  const std::string shell = shell_env != nullptr && *shell_env != '\0' ? shell_env : "/bin/zsh";
  // Running a shell is the job here: the profiles are what build the PATH.
  runtime::CommandSpec cmd(shell);
  cmd.arg("-ilc").arg(fmt::format("printf '{}%s{}' \"$PATH\"", kPathBegin, kPathEnd)).set_env("TERM", "dumb");
  auto run = runtime::run_with_timeout(cmd, kCaptureLimit);
  if (!run) return std::nullopt;
  const std::string& out = run->stdout_text;
  const auto begin = out.find(kPathBegin);
  if (begin == std::string::npos) return std::nullopt;
  const auto from = begin + kPathBegin.size();
  const auto end = out.find(kPathEnd, from);
  if (end == std::string::npos || end == from) return std::nullopt;
  return out.substr(from, end - from);
}

std::string merged_path(const std::optional<std::string>& inherited,
                        const std::optional<std::string>& captured, const fs::path& home) {
  std::vector<std::string> list;
  std::set<std::string> seen;
  if (inherited) split_unique(list, seen, *inherited);
  if (captured) split_unique(list, seen, *captured);
  for (const auto& dirs : {user_bin_dirs(home), well_known_bin_dirs()}) {
    for (const auto& d : dirs) {
      if (!d.empty() && seen.insert(d).second) list.push_back(d);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].find(':') != std::string::npos) return inherited.value_or("");
    if (i > 0) joined += ':';
    joined += list[i];
  }
  return joined;
}

void apply_login_path() {
  const char* current = std::getenv("PATH");
  const std::optional<std::string> inherited =
      current != nullptr ? std::optional<std::string>(current) : std::nullopt;
  const auto captured = capture_login_path();
  const std::string merged = merged_path(inherited, captured, home_dir());
  ::setenv("PATH", merged.c_str(), 1);
}

std::optional<npm_install::NodeRuntime> find_node_binary(const std::optional<std::string>& min_version) {
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  if (const char* path = std::getenv("PATH")) split_unique(candidates, seen, path);
  for (const auto& dirs : {user_bin_dirs(home_dir()), well_known_bin_dirs()}) {
    for (const auto& d : dirs) {
      if (!d.empty() && seen.insert(d).second) candidates.push_back(d);
    }
  }
  for (const auto& dir : candidates) {
    // A relative entry would make the result depend on the working directory.
    if (dir.front() != '/') continue;
    const fs::path node = fs::path(dir) / "node";
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto version = npm_install::node_version(node);
    if (!version || !npm_install::version_at_least(*version, min_version)) continue;
    return npm_install::NodeRuntime{node, *version, npm_install::NodeSource::System};
  }
  return std::nullopt;
}

}  // namespace tv4::shell_path
