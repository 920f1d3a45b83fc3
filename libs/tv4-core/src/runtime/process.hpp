#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/activity.hpp"
#include "runtime/error.hpp"

namespace tv4::runtime {

// One command to run. Children always get the null device as standard input,
// a UTF-8 environment and a process group of their own.
struct CommandSpec {
  std::string program;  // looked up on the child's PATH when it holds no "/"
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> sandbox_root;  // present: sandbox runtimes go first on PATH
  std::map<std::string, std::string> env;             // applied last, so it can override PATH
  bool capture_to_files = false;

  explicit CommandSpec(std::string program_name) : program(std::move(program_name)) {}

  CommandSpec& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  CommandSpec& set_env(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
  }
  CommandSpec& set_sandbox_root(std::filesystem::path root) {
    sandbox_root = std::move(root);
    return *this;
  }
  CommandSpec& set_cwd(std::filesystem::path dir) {
    cwd = std::move(dir);
    return *this;
  }
};

struct RunOutput {
  std::string stdout_text;  // decoded as UTF-8 with replacement characters
  std::string stderr_text;
  std::uint64_t elapsed_ms = 0;
  std::int32_t exit_code = 0;  // 0..255, or -1 when a signal ended the child
};

struct RunLimits {
  std::chrono::milliseconds idle_limit;
  std::chrono::milliseconds overall_limit;
  std::chrono::milliseconds sample_interval;
  std::chrono::milliseconds kill_grace;
};

// One read of a child's stream: 1 to 8192 bytes, or the end-of-stream marker.
struct OutputChunk {
  std::string bytes;
  bool end_of_stream = false;
};

class SpawnedProcess;

namespace detail {
struct ChunkChannel;
// Blocks until the child has ended or `limit` passed; reaps nothing.
void wait_exit_for(SpawnedProcess& process, std::chrono::milliseconds limit);
}  // namespace detail

// The receiving end of one stream's unbounded channel. Dropping it makes the
// reader thread stop at its next send.
class ChunkReceiver {
 public:
  enum class Status { Chunk, Empty, Closed };

  explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannel> channel);
  ~ChunkReceiver();
  ChunkReceiver(const ChunkReceiver&) = delete;
  ChunkReceiver& operator=(const ChunkReceiver&) = delete;

  // Takes one chunk without waiting. Closed: the end-of-stream marker came or
  // the sender is gone (the marker itself is not handed out).
  Status try_take(std::string& bytes);
  // Like try_take, but waits for a chunk until `deadline`.
  Status take_until(std::string& bytes, std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::ChunkChannel> channel_;
};

// A started child. Owned by the one caller that runs it; dropping it closes the
// pipes, and in pipe mode kills the group when the exit was never seen.
class SpawnedProcess {
 public:
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  SpawnedProcess(SpawnedProcess&&) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&&) = delete;
  ~SpawnedProcess();

  pid_t pid() const { return pid_; }
  bool armed() const { return armed_; }
  ChunkReceiver& stdout_receiver() { return *stdout_rx_; }
  ChunkReceiver& stderr_receiver() { return *stderr_rx_; }

 private:
  friend std::expected<SpawnedProcess, RuntimeError> spawn_command(const CommandSpec& cmd);
  friend std::expected<std::optional<std::int32_t>, RuntimeError> poll_exit(SpawnedProcess& process);
  friend void kill_process_group(SpawnedProcess& process, std::chrono::milliseconds grace);
  friend void force_kill(SpawnedProcess& process);
  friend void detail::wait_exit_for(SpawnedProcess& process, std::chrono::milliseconds limit);

  SpawnedProcess() = default;
  // Reaps the child without blocking; true once it has been reaped.
  bool try_reap();
  void reap_blocking();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> wait_status_;
  pid_t pgid_ = 0;
  bool armed_ = false;
  bool kill_on_drop_ = true;
  std::unique_ptr<ChunkReceiver> stdout_rx_;
  std::unique_ptr<ChunkReceiver> stderr_rx_;
  std::vector<std::filesystem::path> capture_paths_;  // only those whose unlink failed
  std::shared_ptr<std::atomic<bool>> capture_done_;
};

// The environment and PATH a child of `cmd` starts with, as "NAME=value"
// entries (inherited first, then the fixed UTF-8 variables, PATH, cmd.env).
std::vector<std::string> child_environment(const CommandSpec& cmd);

std::expected<SpawnedProcess, RuntimeError> spawn_command(const CommandSpec& cmd);
// Non-blocking: the exit code once the child has ended (the group is then disarmed).
std::expected<std::optional<std::int32_t>, RuntimeError> poll_exit(SpawnedProcess& process);
// SIGTERM to the group, up to `grace` for it to go, then SIGKILL.
void kill_process_group(SpawnedProcess& process, std::chrono::milliseconds grace);
void force_kill(SpawnedProcess& process);

// Runs to completion or until `limit`; a non-zero exit is still a result.
std::expected<RunOutput, RuntimeError> run_with_timeout(const CommandSpec& cmd,
                                                        std::chrono::milliseconds limit);

using LineSink = std::function<void(std::string_view line)>;

// Called after every sample of the watch with the measurement, the time since
// the start and the time since the last activity (the sample counted).
using SampleSink = std::function<void(const WatchedUsage& usage, std::chrono::milliseconds elapsed,
                                      std::chrono::milliseconds idle)>;

// Runs with an overall and a no-progress limit; progress is new output or a
// change of the watched directories. Each output line goes to `line_sink`.
std::expected<RunOutput, RuntimeError> run_watched(const CommandSpec& cmd, const ActivityWatch& watch,
                                                   const RunLimits& limits, const LineSink& line_sink,
                                                   const SampleSink& on_sample = {});

// The first non-empty line of a command's output (10 s limit, exit code 0), trimmed.
std::optional<std::string> probe_command_output(const CommandSpec& cmd);

}  // namespace tv4::runtime
