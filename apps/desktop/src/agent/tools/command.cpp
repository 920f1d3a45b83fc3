/*
 * Turns a program path and argument list into a command, runs it and sorts the outcome. Ordinary
 * runs end at the caller's timeout, while watched installs get activity limits and the cache
 * folders found for the tool. Reading an old setting goes through a runner passed in by the
 * caller, so the exit code and output rules work the same with a substitute. The sandbox check at
 * the end is separate and reads only the environment.
 */
#include "agent/tools/command.hpp"

#include <cstdlib>

#include "runtime/activity.hpp"
#include "text/text.hpp"

namespace tv4::agent::tools::exec {

namespace fs = std::filesystem;

namespace {

using text::ascii_lower;

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

CommandSpec build_command(const fs::path& program, const std::vector<std::string>& args) {
  CommandSpec cmd(program.string());
  for (const auto& a : args) cmd.arg(a);
  // Keeps the current folder out of the executable search on Windows; harmless elsewhere.
  cmd.set_env("NoDefaultCurrentDirectoryInExePath", "1");
  const fs::path parent = program.parent_path();
  // A bare name such as "git" has an empty parent and sets no folder; a root path is its own
  // parent and is skipped too.
  if (!parent.empty() && program.has_filename() && parent != program) cmd.set_cwd(parent);
  return cmd;
}

CommandSpec set_command_cwd(CommandSpec cmd, const fs::path& folder) {
  cmd.cwd = folder;
  return cmd;
}

std::optional<fs::path> npm_cache_dir() {
  if (const char* v = env_nonempty("npm_config_cache")) return fs::path(v);
  if (const char* v = env_nonempty("NPM_CONFIG_CACHE")) return fs::path(v);
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".npm";
  return std::nullopt;
}

std::vector<fs::path> install_watch_dirs(const fs::path& program) {
  // The stem drops the extension, so "NPM.cmd" matches "npm".
  const std::string stem = ascii_lower(program.stem().string());
  std::vector<fs::path> out;
  if (stem == "npm") {
    if (auto dir = npm_cache_dir()) out.push_back(*dir);
  } else if (stem == "winget") {
    // With the error code overload, a failed temp lookup leaves the list empty instead of
    // throwing.
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (!ec) out.push_back(tmp / "WinGet");
  }
  return out;
}

RunResult run_captured(const CommandSpec& cmd, std::chrono::nanoseconds timeout, bool watch_install,
                       const InstallLimits& limits) {
  if (!watch_install) {
    return runtime::run_with_timeout(cmd, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  }
  runtime::ActivityWatch watch;
  watch.plain = install_watch_dirs(cmd.program);
  // Filled by position: the no-progress limit comes before the overall one, the reverse of
  // InstallLimits.
  const runtime::RunLimits run_limits{limits.no_progress, limits.overall, limits.sample_interval,
                                      limits.kill_grace};
  return runtime::run_watched(cmd, watch, run_limits, [](std::string_view) {});
}

CommandRunner default_runner() {
  return [](const CommandSpec& cmd, std::chrono::nanoseconds timeout, bool watch_install) {
    return run_captured(cmd, timeout, watch_install);
  };
}

OldValue read_old_value(const fs::path& program, std::string_view kind, const std::vector<std::string>& args,
                        std::chrono::nanoseconds timeout, const CommandRunner& runner) {
  const OldValue unreadable{OldValue::Kind::Unreadable, {}};
  const OldValue unset{OldValue::Kind::Unset, {}};
  RunResult run = runner(build_command(program, args), timeout, false);
  if (!run) return unreadable;
  std::string out = run->stdout_text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  const int code = run->exit_code;
  if (kind == "npm") {
    if (code != 0) return unreadable;
    // npm prints "undefined" for a missing key and still exits with 0.
    if (out.empty() || out == "undefined") return unset;
  } else if (kind == "git") {
    if (code == 1 && out.empty()) return unset;
  } else if (kind == "pip") {
    if (code == 1 && out.empty()) {
      // Exit code 1 alone doesn't prove the key is missing, so the error text decides.
      return run->stderr_text.find("No such key") != std::string::npos ? unset : unreadable;
    }
  }
  // Catches what no tool rule settled: git exiting 0 with no output is Unreadable, as is "a\nb",
  // since a value must be one line.
  if (code != 0 || out.empty() || out.find_first_of("\r\n") != std::string::npos) return unreadable;
  return {OldValue::Kind::Value, out};
}

}  // namespace tv4::agent::tools::exec

namespace tv4::agent::tools {

bool sandbox_allows_changes(bool fallback, std::optional<std::string_view> value) {
  if (!value) return fallback;
  const std::string v = text::ascii_lower(*value);
  if (v == "1" || v == "true" || v == "yes") return false;
  // The variable can only forbid changes: "0" returns the fallback, even when that is false.
  return fallback;
}

bool sandbox_env_allows_changes(bool fallback) {
  const char* v = std::getenv("TV4_SANDBOX_MODE");
  return sandbox_allows_changes(fallback, v ? std::optional<std::string_view>(v) : std::nullopt);
}

}  // namespace tv4::agent::tools
