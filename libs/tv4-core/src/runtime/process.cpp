/*
 * Starts child processes in their own process groups, streams their output through in-memory
 * channels and stops them when a limit is reached. spawn_command prepares environment, descriptors
 * and child, then detaches one reader thread per stream; the run loops take the chunks from the
 * receivers, ask poll_exit for the end and pause in wait_exit_for. With file capture the readers
 * cannot tell the end of the output from a pause, so a shared flag, set on exit, kill or drop,
 * tells them. The armed_ flag records whether the group may still be signalled.
 */
#include "runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "text/utf8.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tv4::runtime {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace detail {

// Queue between one reader thread and one receiver. Both sides hold it by shared_ptr, so either
// may end first, and the two flags tell the other side about it; the mutex guards all fields. The
// queue has no size limit, so a reader keeps emptying its pipe even while nobody takes chunks, and
// the child does not stall on a full pipe.
struct ChunkChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<OutputChunk> queue;
  bool sender_alive = true;
  bool receiver_alive = true;

  // False when the receiver is gone.
  bool send(OutputChunk chunk) {
    {
      std::lock_guard lock(mutex);
      if (!receiver_alive) return false;
      queue.push_back(std::move(chunk));
    }
    ready.notify_one();
    return true;
  }
  // Wakes a waiting take_until, whose condition includes this flag; without the call it would
  // sleep on to its deadline.
  void sender_gone() {
    {
      std::lock_guard lock(mutex);
      sender_alive = false;
    }
    ready.notify_one();
  }
};

}  // namespace detail

namespace {

constexpr std::size_t kReadSize = 8192;
// Extra time for output still on its way after the child has ended or was killed; another process
// that inherited the streams can hold them open for longer.
constexpr milliseconds kDrainSlack{500};
constexpr milliseconds kTimeoutPoll{10};
constexpr milliseconds kWatchedPoll{20};
constexpr milliseconds kCaptureReaderPoll{20};
constexpr milliseconds kGracePoll{50};
constexpr milliseconds kProbeLimit{10'000};

// Limits may be as large as milliseconds::max() ("no idle limit"): comparing
// or adding them in the clock's nanoseconds would overflow.
bool reached(Clock::duration elapsed, milliseconds limit) {
  // The cast drops fractions, so 9.9 ms do not yet reach a limit of 10 ms.
  return std::chrono::duration_cast<milliseconds>(elapsed) >= limit;
}

// Compares in milliseconds with the room left before the clock's last value. A limit of
// milliseconds::max() exceeds that room and yields time_point::max(), a deadline that does not
// come.
Clock::time_point saturating_add(Clock::time_point t, milliseconds d) {
  const auto room = std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - t);
  return d >= room ? Clock::time_point::max() : t + d;
}

std::uint64_t millis_since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}

// Keeps the sender alive flag honest whichever way the reader thread ends.
struct SenderGuard {
  std::shared_ptr<detail::ChunkChannel> channel;
  ~SenderGuard() { channel->sender_gone(); }
};

// Owns fd and closes it on both ways out. read blocks until data arrives and reports the end once
// no process holds the write end any more, background processes of the child included.
void pipe_reader(int fd, std::shared_ptr<detail::ChunkChannel> channel) {
  SenderGuard guard{channel};
  char buf[kReadSize];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the stream just as its regular end does.
    if (n <= 0) break;
    if (!channel->send({std::string(buf, static_cast<std::size_t>(n)), false})) {
      ::close(fd);
      return;
    }
  }
  ::close(fd);
  channel->send({{}, true});
}

// Reading a regular file at its current end returns 0 at once instead of blocking, so 0 may just
// mean that the child has written nothing new. The loop therefore sleeps and reads again until
// done is set, and then stops at the next empty read.
void file_reader(int fd, std::shared_ptr<detail::ChunkChannel> channel,
                 std::shared_ptr<std::atomic<bool>> done) {
  SenderGuard guard{channel};
  char buf[kReadSize];
  bool empty_after_done = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n > 0) {
      // Data found after done was set starts the check over, so the loop ends only after two empty
      // reads in a row.
      empty_after_done = false;
      if (!channel->send({std::string(buf, static_cast<std::size_t>(n)), false})) {
        ::close(fd);
        return;
      }
      continue;
    }
    if (empty_after_done) break;
    if (done->load()) {
      // One more read catches what the child wrote just before it ended.
      empty_after_done = true;
      continue;
    }
    std::this_thread::sleep_for(kCaptureReaderPoll);
  }
  ::close(fd);
  channel->send({{}, true});
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

fsio::IoError nul_error() {
  return fsio::IoError::custom(fsio::IoError::Kind::InvalidInput, "nul byte found in provided data");
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + value.size() + 1);
  entry.append(name).append("=").append(value);
  for (auto& e : env) {
    // The character after the name must be "=": looking for "PATH", the entry "PATHEXT=x" has "E"
    // there and is passed over. The size check comes first so that this index exists.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

// Finds the first match, the same entry set_var would replace. A variable set to nothing gives an
// empty string, not none.
std::optional<std::string> get_var(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The order is the precedence: shims, then the sandbox's runtimes, then the inherited entries. For
// root "/s" without a node/bin folder and inherited "/bin" the result is
// "/s/shims:/s/runtimes/node:/s/runtimes/uv:/s/runtimes/mingit/cmd:/s/runtimes/mingit/bin:/bin".
std::string sandbox_path(const fs::path& root, const std::optional<std::string>& inherited) {
  std::vector<std::string> parts;
  parts.push_back((root / "shims").string());
  std::error_code ec;
  if (fs::is_directory(root / "runtimes" / "node" / "bin", ec)) {
    parts.push_back((root / "runtimes" / "node" / "bin").string());
  }
  parts.push_back((root / "runtimes" / "node").string());
  parts.push_back((root / "runtimes" / "uv").string());
  parts.push_back((root / "runtimes" / "mingit" / "cmd").string());
  parts.push_back((root / "runtimes" / "mingit" / "bin").string());
  if (inherited) {
    // Empty parts are kept, so the inherited entries come out as they went in. After this split a
    // part can hold ":" only if it came from the root.
    std::string_view rest = *inherited;
    for (;;) {
      const auto colon = rest.find(':');
      parts.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // A directory holding ":" cannot be put on PATH at all.
    if (parts[i].find(':') != std::string::npos) return inherited.value_or("");
    if (i > 0) joined += ':';
    joined += parts[i];
  }
  return joined;
}

// Only absolute PATH entries count, so what starts never depends on the
// working directory.
std::expected<std::string, fsio::IoError> resolve_program(const std::string& program,
                                                          const std::vector<std::string>& env) {
  // A name with a slash is taken as a path and not checked here; if it does not start, posix_spawn
  // reports the reason.
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::unexpected(fsio::IoError::from_errno(ENOENT));
  const auto path = get_var(env, "PATH");
  // Becomes EACCES once a regular file without execute permission was met, so the caller can tell
  // that from "not found". The search still goes on, and an executable in a later directory wins.
  int err = ENOENT;
  if (path) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') candidate += '/';
        candidate += program;
        struct stat st {};
        // Directories usually carry the execute bit too, so the access check alone would accept
        // one.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
          if (::access(candidate.c_str(), X_OK) == 0) return candidate;
          err = EACCES;
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(fsio::IoError::from_errno(err));
}

// Shared by all threads, so two captures started in the same nanosecond still get different names.
std::atomic<std::uint64_t> capture_counter{0};

// Plain descriptors without a destructor: the caller must hand both to an owner, as spawn_command
// does with Fds.
struct CaptureFile {
  int write_fd = -1;
  int read_fd = -1;
  std::optional<fs::path> kept_path;
};

// Opens the file twice, because two separate opens have separate offsets: the reader starts at 0
// while the child writes ahead. The name is removed at once, and the data lives until the last
// descriptor closes. kept_path is set only if that removal failed; the file then has to be deleted
// later.
std::expected<CaptureFile, fsio::IoError> create_capture_file(std::string_view suffix) {
  const char* tmpdir = std::getenv("TMPDIR");
  const fs::path dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  for (;;) {
    const std::uint64_t n = capture_counter.fetch_add(1);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long nanos = now.tv_sec < 0 ? 0 : now.tv_nsec;
    const fs::path path = dir / fmt::format("tolvane-{}-{}-{}.{}", ::getpid(), n, nanos, suffix);
    // 0600 and exclusive: updaters can print tokens.
    const int wfd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (wfd < 0) {
      // The next round draws a new counter value and so tries another name.
      if (errno == EEXIST) continue;
      return std::unexpected(fsio::IoError::from_errno(errno));
    }
    const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (rfd < 0) {
      // Saved first, since close and unlink may overwrite errno.
      const int e = errno;
      ::close(wfd);
      ::unlink(path.c_str());
      return std::unexpected(fsio::IoError::from_errno(e));
    }
    CaptureFile out{wfd, rfd, std::nullopt};
    if (::unlink(path.c_str()) != 0) out.kept_path = path;
    return out;
  }
}

// Moves a descriptor above the standard three, so dup2 onto 1 or 2 always
// clears its close-on-exec flag.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  // The old descriptor is closed even if the copy fails, so the caller must store the result in
  // its place and check it for -1.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Closes on destruction whatever was not released; release hands one descriptor to another owner
// and leaves -1, which the destructor skips.
struct Fds {
  int fds[4] = {-1, -1, -1, -1};  // out read, out write, err read, err write
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int release(int i) {
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Receivers

ChunkReceiver::ChunkReceiver(std::shared_ptr<detail::ChunkChannel> channel) : channel_(std::move(channel)) {}

// From here send returns false, which makes the reader thread close its descriptor and end. A pipe
// reader blocked in read notices this only with the next data or at the end of the stream.
ChunkReceiver::~ChunkReceiver() {
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  channel_->queue.clear();
}

namespace {

// The next chunk of a channel whose mutex the caller holds.
ChunkReceiver::Status take_locked(detail::ChunkChannel& channel, std::string& bytes) {
  using Status = ChunkReceiver::Status;
  // Queued chunks go before the flag, so output sent just before the reader ended is still
  // delivered.
  if (!channel.queue.empty()) {
    OutputChunk chunk = std::move(channel.queue.front());
    channel.queue.pop_front();
    // The marker is gone from the queue after this, and until the reader's guard has run the next
    // call could answer Empty. Callers must therefore remember Closed, as StreamState does.
    if (chunk.end_of_stream) return Status::Closed;
    bytes = std::move(chunk.bytes);
    return Status::Chunk;
  }
  return channel.sender_alive ? Status::Empty : Status::Closed;
}

}  // namespace

ChunkReceiver::Status ChunkReceiver::try_take(std::string& bytes) {
  std::lock_guard lock(channel_->mutex);
  return take_locked(*channel_, bytes);
}

// The condition absorbs spurious wake-ups, so Empty means the deadline has passed. A deadline
// already in the past still delivers a chunk that is waiting.
ChunkReceiver::Status ChunkReceiver::take_until(std::string& bytes, Clock::time_point deadline) {
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait_until(lock, deadline,
                             [&] { return !channel_->queue.empty() || !channel_->sender_alive; });
  return take_locked(*channel_, bytes);
}

// ---------------------------------------------------------------------------
// The process handle

SpawnedProcess::SpawnedProcess(SpawnedProcess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      wait_status_(o.wait_status_),
      pgid_(o.pgid_),
      armed_(o.armed_),
      kill_on_drop_(o.kill_on_drop_),
      stdout_rx_(std::move(o.stdout_rx_)),
      stderr_rx_(std::move(o.stderr_rx_)),
      capture_paths_(std::move(o.capture_paths_)),
      capture_done_(std::move(o.capture_done_)) {
  // Leaves the source nothing to kill, reap or close. Returning a handle by value moves it, and
  // without this the destructor of the moved-from object would kill the running child.
  o.pid_ = -1;
  o.pidfd_ = -1;
  o.armed_ = false;
}

// A child on pipes is stopped with its whole group unless its end was already seen; one that
// writes to capture files is left running. Dropping the receivers and setting the flag then lets
// the detached readers finish.
SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0 && kill_on_drop_ && armed_ && pgid_ > 0) {
    ::killpg(pgid_, SIGKILL);
    armed_ = false;
    // SIGKILL ends it at once; reaping keeps the server free of zombies.
    reap_blocking();
  }
  stdout_rx_.reset();
  stderr_rx_.reset();
  if (capture_done_) capture_done_->store(true);
  for (const auto& p : capture_paths_) ::unlink(p.c_str());
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Stores the status but, unlike poll_exit, leaves armed_ set. kill_process_group depends on that
// to signal the rest of the group after its leader has ended.
bool SpawnedProcess::try_reap() {
  if (wait_status_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    wait_status_ = status;
    return true;
  }
  return false;
}

// The stored status guards against a second waitpid: once reaped, the pid no longer belongs to
// this child.
void SpawnedProcess::reap_blocking() {
  if (wait_status_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) wait_status_ = status;
}

namespace {

// An exit with 3 gives 3; death by a signal has no exit code and gives -1.
std::int32_t exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// A pidfd becomes readable when its process ends, so poll returns early then; without one the full
// limit is slept. It does not reap and may return early on a signal, so callers have to loop and
// ask poll_exit.
void detail::wait_exit_for(SpawnedProcess& process, milliseconds limit) {
  if (process.wait_status_) return;
  if (process.pidfd_ >= 0) {
    pollfd p{process.pidfd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r >= 0 || errno == EINTR) return;
  }
  std::this_thread::sleep_for(limit);
}

// ---------------------------------------------------------------------------
// Spawning

std::vector<std::string> child_environment(const CommandSpec& cmd) {
  // Later settings win: the inherited variables, then the UTF-8 ones, then the sandbox PATH, and
  // last cmd.env. A PATH in cmd.env thus replaces the sandbox's PATH completely.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  set_var(env, "PYTHONUTF8", "1");
  set_var(env, "PYTHONIOENCODING", "utf-8");
  set_var(env, "LANG", "C.UTF-8");
  if (cmd.sandbox_root) set_var(env, "PATH", sandbox_path(*cmd.sandbox_root, get_var(env, "PATH")));
  for (const auto& [name, value] : cmd.env) set_var(env, name, value);
  return env;
}

std::expected<SpawnedProcess, RuntimeError> spawn_command(const CommandSpec& cmd) {
  const auto fail = [&](fsio::IoError e) {
    return std::unexpected(RuntimeError::spawn_failed(cmd.program, e));
  };

  // A NUL would silently cut a value short; refuse before anything starts.
  bool nul = has_nul(cmd.program) || (cmd.cwd && has_nul(cmd.cwd->native())) ||
             (cmd.sandbox_root && has_nul(cmd.sandbox_root->native()));
  for (const auto& a : cmd.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : cmd.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) return fail(nul_error());

  // Closes what has not been released on an early return, so the exits below need no close of
  // their own.
  Fds fds;
  std::shared_ptr<std::atomic<bool>> done;
  std::vector<fs::path> kept;
  if (cmd.capture_to_files) {
    done = std::make_shared<std::atomic<bool>>(false);
    auto out = create_capture_file("out");
    if (!out) return fail(out.error());
    fds.fds[0] = out->read_fd;
    fds.fds[1] = out->write_fd;
    if (out->kept_path) kept.push_back(*out->kept_path);
    auto err = create_capture_file("err");
    if (!err) {
      for (const auto& p : kept) ::unlink(p.c_str());
      return fail(err.error());
    }
    fds.fds[2] = err->read_fd;
    fds.fds[3] = err->write_fd;
    if (err->kept_path) kept.push_back(*err->kept_path);
  } else {
    int p1[2], p2[2];
    // Close-on-exec keeps a child started by another thread from inheriting the write end; holding
    // it, that child would delay the end of this stream.
    if (::pipe2(p1, O_CLOEXEC) != 0) return fail(fsio::IoError::from_errno(errno));
    fds.fds[0] = p1[0];
    fds.fds[1] = p1[1];
    if (::pipe2(p2, O_CLOEXEC) != 0) return fail(fsio::IoError::from_errno(errno));
    fds.fds[2] = p2[0];
    fds.fds[3] = p2[1];
  }
  // Just the write ends are duplicated in the child, so the read ends can stay where they are.
  fds.fds[1] = above_stdio(fds.fds[1]);
  fds.fds[3] = above_stdio(fds.fds[3]);
  if (fds.fds[1] < 0 || fds.fds[3] < 0) return fail(fsio::IoError::from_errno(errno));

  const std::vector<std::string> env = child_environment(cmd);
  // Searches the PATH of the child's environment, not the server's, so the sandbox's shims and a
  // PATH given in cmd.env decide what runs.
  auto program = resolve_program(cmd.program, env);
  if (!program) {
    for (const auto& p : kept) ::unlink(p.c_str());
    return fail(program.error());
  }

  // The pointers borrow from cmd and env, which must stay unchanged until posix_spawn has
  // returned. argv[0] is the name as given, not the resolved path.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, fds.fds[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, fds.fds[3], 2);
  if (cmd.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, cmd.cwd->c_str());
  // The child leads its own group, so the whole tree can be stopped; it gets
  // default signal dispositions and an empty mask whatever the server set.
  sigset_t defaults, empty;
  ::sigfillset(&defaults);
  ::sigdelset(&defaults, SIGKILL);
  ::sigdelset(&defaults, SIGSTOP);
  ::sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &empty);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    for (const auto& p : kept) ::unlink(p.c_str());
    return fail(fsio::IoError::from_errno(rc));
  }
  ::close(fds.release(1));
  ::close(fds.release(3));

  // The server's write ends are closed by now; if they stayed open, a pipe reader would wait for
  // an end that does not come. From here the handle owns the child.
  SpawnedProcess proc;
  proc.pid_ = pid;
  // The group was requested as 0, which makes the child's pid the group's number as well.
  proc.pgid_ = pid;
  proc.armed_ = true;
  // A child writing to files meets no broken pipe when the readers go away, so in that mode it can
  // outlive the handle.
  proc.kill_on_drop_ = !cmd.capture_to_files;
  proc.capture_paths_ = std::move(kept);
  proc.capture_done_ = done;
  // Failure leaves -1, and wait_exit_for then sleeps instead of polling.
  proc.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  auto out_channel = std::make_shared<detail::ChunkChannel>();
  auto err_channel = std::make_shared<detail::ChunkChannel>();
  proc.stdout_rx_ = std::make_unique<ChunkReceiver>(out_channel);
  proc.stderr_rx_ = std::make_unique<ChunkReceiver>(err_channel);
  try {
    // Each descriptor changes owner only once its reader thread exists.
    if (cmd.capture_to_files) {
      std::thread(file_reader, fds.fds[0], out_channel, done).detach();
    } else {
      std::thread(pipe_reader, fds.fds[0], out_channel).detach();
    }
    fds.release(0);
    if (cmd.capture_to_files) {
      std::thread(file_reader, fds.fds[2], err_channel, done).detach();
    } else {
      std::thread(pipe_reader, fds.fds[2], err_channel).detach();
    }
    fds.release(2);
  } catch (const std::system_error& e) {
    // The handle's drop stops the group; the caller gets the reason.
    proc.kill_on_drop_ = true;
    return fail(fsio::IoError::from_errno(e.code().value(), "failed to start an output reader"));
  }
  return proc;
}

// Gives an error if waiting fails, an empty optional while the child runs, and the exit code once
// it has ended. The status is stored, so later calls give the same code without waiting again.
std::expected<std::optional<std::int32_t>, RuntimeError> poll_exit(SpawnedProcess& process) {
  if (!process.wait_status_) {
    if (process.pid_ <= 0) return std::unexpected(RuntimeError::io(fsio::IoError::from_errno(ECHILD)));
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(process.pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(RuntimeError::io(fsio::IoError::from_errno(errno)));
    if (r == 0) return std::optional<std::int32_t>{};
    process.wait_status_ = status;
  }
  // With the leader reaped, the group's number may pass to strangers once the group is empty, so
  // it is not signalled any more. Background members still running are left alone.
  process.armed_ = false;
  if (process.capture_done_) process.capture_done_->store(true);
  return std::optional<std::int32_t>{exit_code_of(*process.wait_status_)};
}

// Signals the group while it is armed, then the leader itself if it has not been reaped, and waits
// for it. A leader that try_reap already collected leaves armed_ set, so the remaining members are
// still reached.
void force_kill(SpawnedProcess& process) {
  if (process.armed_ && process.pgid_ > 0) {
    ::killpg(process.pgid_, SIGKILL);
    process.armed_ = false;
  }
  if (process.pid_ > 0 && !process.wait_status_) ::kill(process.pid_, SIGKILL);
  process.reap_blocking();
  if (process.capture_done_) process.capture_done_->store(true);
}

// Asks with SIGTERM and looks every 50 ms whether the group is gone, for at most the grace time. A
// grace of zero goes straight to SIGKILL.
void kill_process_group(SpawnedProcess& process, milliseconds grace) {
  const auto start = Clock::now();
  if (grace.count() > 0) {
    if (process.armed_ && process.pgid_ > 0) ::killpg(process.pgid_, SIGTERM);
    const auto until = saturating_add(start, grace);
    while (Clock::now() < until) {
      // An unreaped leader still counts as a member of its group, so without this the check below
      // would keep finding the group until the grace ran out.
      process.try_reap();
      if (!process.armed_ || process.pgid_ <= 0) break;
      // Even after the leader is gone, members that ignore SIGTERM keep the group.
      if (::killpg(process.pgid_, 0) != 0) break;
      std::this_thread::sleep_for(kGracePoll);
    }
  }
  // Runs in either case: it kills what ignored SIGTERM, reaps the leader if that is still due and
  // sets the flag the file readers wait for.
  force_kill(process);
}

// ---------------------------------------------------------------------------
// The two run loops

namespace {

// One stream's buffers while a run drains it.
struct StreamState {
  ChunkReceiver* rx;
  std::string full;
  std::string pending;  // watched runs only: the part after the last "\n"
  bool closed = false;
};

// Strips the line ending, so "a\r\n" arrives as "a" and an empty line as an empty text.
void emit_line(std::string_view raw, const LineSink& sink) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  sink(text::decode_utf8_lossy(raw));
}

// full collects the raw bytes of the stream; with a sink, complete lines are also cut from
// pending. The chunks "ab\ncd" and "e\n" give the lines "ab" and "cde". Decoding waits for the
// whole line, so a character split between two chunks is joined first.
void append_chunk(StreamState& s, std::string&& bytes, const LineSink* sink) {
  s.full += bytes;
  if (sink == nullptr) return;
  s.pending += bytes;
  std::size_t start = 0;
  for (;;) {
    const auto nl = s.pending.find('\n', start);
    if (nl == std::string::npos) break;
    emit_line(std::string_view(s.pending).substr(start, nl - start + 1), *sink);
    start = nl + 1;
  }
  s.pending.erase(0, start);
}

// Takes what is there without waiting. The result tells whether data came, which run_watched
// counts as activity.
bool drain_ready(StreamState& s, const LineSink* sink) {
  bool any = false;
  std::string bytes;
  while (!s.closed) {
    const auto st = s.rx->try_take(bytes);
    if (st == ChunkReceiver::Status::Empty) break;
    if (st == ChunkReceiver::Status::Closed) {
      s.closed = true;
      break;
    }
    any = true;
    append_chunk(s, std::move(bytes), sink);
  }
  return any;
}

void drain_until(StreamState& s, Clock::time_point deadline, const LineSink* sink) {
  std::string bytes;
  while (!s.closed) {
    const auto st = s.rx->take_until(bytes, deadline);
    if (st == ChunkReceiver::Status::Closed) {
      s.closed = true;
      break;
    }
    if (st == ChunkReceiver::Status::Empty) break;  // deadline
    append_chunk(s, std::move(bytes), sink);
  }
  // Passes on a last line without a newline, even if the deadline cut the stream off. This has to
  // be the final drain of a stream, or a line could arrive in two pieces.
  if (sink != nullptr && !s.pending.empty()) {
    emit_line(s.pending, *sink);
    s.pending.clear();
  }
}

}  // namespace

// The streams are left alone until the child ends or the limit is reached; meanwhile the reader
// threads move the output into the queues. The limit counts from before the spawn.
std::expected<RunOutput, RuntimeError> run_with_timeout(const CommandSpec& cmd, milliseconds limit) {
  const auto start = Clock::now();
  auto spawned = spawn_command(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  SpawnedProcess& proc = *spawned;
  const auto deadline = saturating_add(start, limit);
  StreamState out{&proc.stdout_receiver()};
  StreamState err{&proc.stderr_receiver()};
  for (;;) {
    // Asked before the limit is checked, so a child that ended just in time counts as finished and
    // not as timed out.
    auto exited = poll_exit(proc);
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      // A quick child has closed its streams already; only a background
      // process that holds them open makes this wait.
      const auto drain_deadline = saturating_add(std::max(Clock::now(), deadline), kDrainSlack);
      drain_until(out, drain_deadline, nullptr);
      drain_until(err, drain_deadline, nullptr);
      return RunOutput{text::decode_utf8_lossy(out.full), text::decode_utf8_lossy(err.full),
                       millis_since(start), **exited};
    }
    if (reached(Clock::now() - start, limit)) {
      // Kills without a SIGTERM first. Background members of the group die too, so a short drain
      // is enough.
      force_kill(proc);
      const auto drain_deadline = Clock::now() + kDrainSlack;
      drain_until(out, drain_deadline, nullptr);
      drain_until(err, drain_deadline, nullptr);
      return std::unexpected(RuntimeError::timed_out(static_cast<std::uint64_t>(limit.count()),
                                                     text::decode_utf8_lossy(out.full),
                                                     text::decode_utf8_lossy(err.full)));
    }
    // Wakes early when the child ends, so a quick child does not pay the poll.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // Waits at least 1 ms, since a remainder of 0.4 ms is cut to 0 and would make the loop spin,
    // and at most 10 ms, which also keeps the value in the range of poll.
    detail::wait_exit_for(proc, std::clamp(left, milliseconds{1}, kTimeoutPoll));
  }
}

// Lets a child run as long as it shows progress: output on either stream or a changed signature of
// the watched directories restarts the idle time. The overall limit holds regardless.
std::expected<RunOutput, RuntimeError> run_watched(const CommandSpec& cmd, const ActivityWatch& watch,
                                                   const RunLimits& limits, const LineSink& line_sink,
                                                   const SampleSink& on_sample) {
  const auto start = Clock::now();
  // Sampled before the child starts, so that files it creates right away already show as a change.
  std::uint64_t last_signature = watched_usage(watch).signature;
  auto spawned = spawn_command(cmd);
  if (!spawned) return std::unexpected(spawned.error());
  SpawnedProcess& proc = *spawned;
  // Idle time starts after the spawn, so a slow first walk does not count against the child.
  auto last_activity = Clock::now();
  auto next_sample = saturating_add(last_activity, limits.sample_interval);
  StreamState out{&proc.stdout_receiver()};
  StreamState err{&proc.stderr_receiver()};
  const LineSink* sink = &line_sink;
  for (;;) {
    // Two separate calls, because joining them with || would skip stderr whenever stdout had data.
    const bool got_out = drain_ready(out, sink);
    const bool got_err = drain_ready(err, sink);
    if (got_out || got_err) last_activity = Clock::now();

    auto exited = poll_exit(proc);
    if (!exited) return std::unexpected(exited.error());
    if (*exited) {
      // The streams were drained along the way, so just the slack is granted here, not the rest of
      // the limit as in run_with_timeout.
      const auto drain_deadline = Clock::now() + kDrainSlack;
      drain_until(out, drain_deadline, sink);
      drain_until(err, drain_deadline, sink);
      return RunOutput{text::decode_utf8_lossy(out.full), text::decode_utf8_lossy(err.full),
                       millis_since(start), **exited};
    }

    auto now = Clock::now();
    if (now >= next_sample) {
      const WatchedUsage usage = watched_usage(watch);
      // Read again because the walk itself can take a while. The next sample is also counted from
      // here, so slow walks do not follow one another without a pause.
      now = Clock::now();
      if (usage.signature != last_signature) {
        last_signature = usage.signature;
        last_activity = now;
      }
      next_sample = saturating_add(now, limits.sample_interval);
      if (on_sample) {
        on_sample(usage, std::chrono::duration_cast<std::chrono::milliseconds>(now - start),
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity));
      }
    }

    const bool overall = reached(now - start, limits.overall_limit);
    // If both limits are reached in the same round, the overall one is reported.
    const bool idle = !overall && reached(now - last_activity, limits.idle_limit);
    if (overall || idle) {
      // Lines the child prints during the grace time are still delivered by the drains below.
      kill_process_group(proc, limits.kill_grace);
      const auto drain_deadline = Clock::now() + kDrainSlack;
      drain_until(out, drain_deadline, sink);
      drain_until(err, drain_deadline, sink);
      std::string o = text::decode_utf8_lossy(out.full);
      std::string e = text::decode_utf8_lossy(err.full);
      if (overall) {
        return std::unexpected(RuntimeError::timed_out(
            static_cast<std::uint64_t>(limits.overall_limit.count()), std::move(o), std::move(e)));
      }
      return std::unexpected(RuntimeError::no_progress(static_cast<std::uint64_t>(limits.idle_limit.count()),
                                                       std::move(o), std::move(e)));
    }
    detail::wait_exit_for(proc, kWatchedPoll);
  }
}

// Gives the first line of stdout that is not blank, trimmed: "\n v1.2 \n" gives "v1.2". A failed
// start, a timeout, an exit code other than 0 and blank output all give none.
std::optional<std::string> probe_command_output(const CommandSpec& cmd) {
  auto run = run_with_timeout(cmd, kProbeLimit);
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string_view rest = run->stdout_text;
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

}  // namespace tv4::runtime
