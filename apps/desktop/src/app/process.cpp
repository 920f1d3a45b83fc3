#include "app/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tv4::app {

namespace fs = std::filesystem;

namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

std::expected<pid_t, fsio::IoError> spawn(const fs::path& program, const std::vector<std::string>& args,
                                          bool new_session, int stdout_fd) {
  const std::string prog = program.string();
  FileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok())
    return std::unexpected(fsio::IoError::from_errno(ENOMEM, "cannot start " + prog));
  ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    ::posix_spawn_file_actions_adddup2(fa.get(), stdout_fd, 1);
  } else {
    ::posix_spawn_file_actions_addopen(fa.get(), 1, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(fa.get(), 2, "/dev/null", O_WRONLY, 0);
  if (new_session) ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID);
  auto argv = make_argv(prog, args);
  pid_t pid = -1;
  // glibc reports a failed exec (and a failed setsid) as the result of posix_spawn.
  const int rc = ::posix_spawn(&pid, prog.c_str(), fa.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(fsio::IoError::from_errno(rc, "cannot start " + prog));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::expected<pid_t, fsio::IoError> spawn_detached(const fs::path& program,
                                                   const std::vector<std::string>& args, bool new_session) {
  return spawn(program, args, new_session, -1);
}

std::expected<ExitResult, fsio::IoError> run_and_wait(const fs::path& program,
                                                      const std::vector<std::string>& args,
                                                      bool capture_stdout) {
  ExitResult result;
  if (!capture_stdout) {
    auto pid = spawn(program, args, false, -1);
    if (!pid) return std::unexpected(pid.error());
    result.status = wait_for(*pid);
    return result;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(fsio::IoError::from_errno(errno, "pipe"));
  auto pid = spawn(program, args, false, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  result.status = wait_for(*pid);
  return result;
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace tv4::app
