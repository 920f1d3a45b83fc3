#pragma once
// Running a developer tool (npm, git, pip, winget, brew) for an agent change:
// an argument vector, never a shell, either under a deadline or, for installs,
// bounded by activity (output or writes in the tool's cache).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/error.hpp"
#include "runtime/process.hpp"

namespace tv4::agent::tools::exec {

using CommandSpec = runtime::CommandSpec;
using CommandOutput = runtime::RunOutput;
using RuntimeError = runtime::RuntimeError;
using RunResult = std::expected<CommandOutput, RuntimeError>;

// The limits of a watched install; fixed in production, scaled down by tests.
struct InstallLimits {
  std::chrono::milliseconds overall{900'000};
  std::chrono::milliseconds no_progress{120'000};
  std::chrono::milliseconds sample_interval{3'000};
  std::chrono::milliseconds kill_grace{15'000};
};

// The program's arguments go to the child unchanged, in order; a program with
// a parent folder runs in that folder.
CommandSpec build_command(const std::filesystem::path& program, const std::vector<std::string>& args);
CommandSpec set_command_cwd(CommandSpec cmd, const std::filesystem::path& folder);

// Runs to the end on the calling thread (a blocking-pool thread). With
// `watch_install` the timeout is ignored and the run is bounded by activity.
// The child's process group never outlives the call.
RunResult run_captured(const CommandSpec& cmd, std::chrono::nanoseconds timeout, bool watch_install,
                       const InstallLimits& limits = {});

// The folders whose writes count as progress of a watched install of `program`.
std::vector<std::filesystem::path> install_watch_dirs(const std::filesystem::path& program);

// The npm cache folder: npm_config_cache, else NPM_CONFIG_CACHE, else ~/.npm.
std::optional<std::filesystem::path> npm_cache_dir();

// A stateless handle to the runner, replaceable as a whole by tests.
using CommandRunner = std::function<RunResult(const CommandSpec&, std::chrono::nanoseconds, bool)>;
CommandRunner default_runner();

struct OldValue {
  enum class Kind { Value, Unset, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string value;  // Value only: one line
  bool operator==(const OldValue&) const = default;
};

// The current value of a setting, read back before it is changed. Never fails:
// every problem is Unreadable.
OldValue read_old_value(const std::filesystem::path& program, std::string_view kind,
                        const std::vector<std::string>& args, std::chrono::nanoseconds timeout,
                        const CommandRunner& runner);

}  // namespace tv4::agent::tools::exec

namespace tv4::agent::tools {

// False means sandbox mode: "1", "true" or "yes" in any ASCII case, untrimmed.
bool sandbox_allows_changes(bool fallback, std::optional<std::string_view> value);
bool sandbox_env_allows_changes(bool fallback);

}  // namespace tv4::agent::tools
