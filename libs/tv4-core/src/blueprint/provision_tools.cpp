/*
 * Runs outside programs without a shell, collecting their output under a time limit, and searches
 * PATH for a Node.js that meets a minimum version. A program name is resolved to a path, the child
 * is spawned with stdout and stderr on two pipes, and both are drained together until they close
 * or the limit passes. A failed start or a timeout comes back as error text, while a nonzero exit
 * status is an ordinary result that the caller must check.
 */
#include "blueprint/provision_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>

extern char** environ;

namespace tv4::blueprint::detail {

namespace fs = std::filesystem;

namespace {

// Only absolute PATH entries count, so what starts never depends on the working directory.
std::optional<std::string> find_program(const std::string& name) {
  // A name with a slash skips the search and is returned unchecked, so a bad path surfaces as an
  // error from posix_spawn.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // With PATH "/usr/bin::bin" the pieces are "/usr/bin", "" and "bin"; just the first is
    // searched, since an empty entry would mean the current directory.
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = fmt::format("{}/{}", dir, name);
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(std::string("no program given"));
  auto program = find_program(argv[0]);
  if (!program) return std::unexpected(fmt::format("{} was not found on PATH", argv[0]));

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, where an inherited write end
  // would delay end of file; the dup2 copies on 1 and 2 lose the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(std::string(std::strerror(e)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child leader of a new group numbered like its pid, which lets the timeout
  // kill reach its descendants too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program->c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(std::string(std::strerror(rc)));
  }

  ToolRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  bool timed_out = false;
  int open_pipes = 2;
  char buf[65536];
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // Waits are capped at 1000 ms, so a large limit cannot overflow the int; a silent child with a
    // 2500 ms limit is polled for about 1000, 1000 and 500.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, and the cleanup below relies on -1 to avoid closing
        // twice.
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  // The kill must come before waitpid, which would otherwise wait for a child that is still
  // running.
  if (timed_out) ::kill(-pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return std::unexpected(fmt::format("{} did not finish within {} ms", argv[0], limit.count()));
  // Death by a signal has no exit status and is reported as -1.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::optional<npm_install::NodeRuntime> system_node(const std::optional<std::string>& min_version) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const fs::path exe = fs::path(std::string(dir)) / "node";
      std::error_code ec;
      if (fs::is_regular_file(exe, ec)) {
        // A node that is too old or gives no version does not end the search; a later PATH entry
        // may still qualify.
        if (auto v = npm_install::node_version(exe); v && npm_install::version_at_least(*v, min_version)) {
          return npm_install::NodeRuntime{exe, *v, npm_install::NodeRuntime::Source::System};
        }
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace tv4::blueprint::detail
