// The built program opening and waking a real app window: Debian's Chromium
// on a virtual X display of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

#include "program_fixture.hpp"
#include "server/window.hpp"

extern char** environ;

namespace {

using namespace tv4::test::program;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kChromium = "/usr/bin/chromium";

std::map<pid_t, pid_t> parents() {
  std::map<pid_t, pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && state != 'Z') out[std::stoi(name)] = ppid;
  }
  return out;
}

// Every live process below this one: with the subreaper flag set, that is
// everything the test started, orphans included.
std::set<pid_t> descendants() {
  const auto tree = parents();
  std::set<pid_t> out{::getpid()};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : tree) {
      if (out.contains(ppid) && out.insert(pid).second) grew = true;
    }
  }
  out.erase(::getpid());
  return out;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// Inodes of the established TCP connections whose local end is `port`.
std::set<std::string> established_to(std::uint16_t port) {
  std::set<std::string> out;
  const std::string local = fmt::format(":{:04X}", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local_addr, remote_addr, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local_addr >> remote_addr >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "01" && local_addr.ends_with(local)) out.insert(inode);
    }
  }
  return out;
}

bool process_holds_socket(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

struct AppWindowTest : ProgramTest {
  pid_t xvfb = -1;

  void SetUp() override {
    ProgramTest::SetUp();
    ASSERT_TRUE(fs::exists(kXvfb) && fs::exists(kChromium))
        << "bash tools/deps.sh installs xvfb and chromium";
    const auto display = start_xvfb();
    ASSERT_TRUE(display.has_value());
    set_env("DISPLAY", ":" + *display);
    // Every browser start is written down before the real browser takes over
    // the process (so the profile lock names the pid recorded here).
    write_file(t / "bin/chromium", "#!/bin/sh\necho $$ >> '" + starts_path().string() + "'\nexec " +
                                       std::string(kChromium) + " \"$@\"\n");
    fs::permissions(t / "bin/chromium", fs::perms::owner_all);
  }

  void TearDown() override {
    // The browsers first, so they can end their helpers; then whatever is left.
    for (const pid_t pid : descendants()) {
      if (pid != daemon && pid != xvfb && exe_of(pid) != exe_of(xvfb)) ::kill(pid, SIGTERM);
    }
    eventually([&] { return descendants().size() <= 2; }, 10s);
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (const pid_t pid : descendants()) {
        if (pid == daemon || pid == xvfb) continue;
        ::kill(pid, SIGKILL);
        any = true;
      }
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      if (!any) break;
      std::this_thread::sleep_for(100ms);
    }
    ProgramTest::TearDown();
    if (xvfb > 0) {
      ::kill(xvfb, SIGTERM);
      int status = 0;
      if (!eventually([&] { return ::waitpid(xvfb, &status, WNOHANG) == xvfb; }, 10s)) {
        ::kill(xvfb, SIGKILL);
        ::waitpid(xvfb, nullptr, 0);
      }
    }
    EXPECT_EQ(descendants(), std::set<pid_t>{});
  }

  fs::path starts_path() const { return t / "browser-starts"; }
  std::vector<std::string> browser_start_pids() {
    std::vector<std::string> out;
    if (!fs::exists(starts_path())) return out;
    std::istringstream in(read_file(starts_path()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  // Xvfb picks a free display itself and names it on the pipe once it listens.
  std::optional<std::string> start_xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (t / "xvfb.log").c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> args{kXvfb, "-displayfd",  "3",         "-screen",
                                  "0",   "1280x800x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&xvfb, kXvfb, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      xvfb = -1;
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return std::nullopt;
    return number.substr(0, number.find('\n'));
  }
};

TEST_F(AppWindowTest, SecondStartWakesTheRunningWindowInsteadOfOpeningAnother) {
  const std::string data_arg = "--data-dir=" + data.string();
  ASSERT_EQ(run({data_arg}), 0);
  daemon = wait_for_daemon();
  ASSERT_GT(daemon, 0);
  const auto server_up = std::chrono::steady_clock::now();

  // A real window: the profile under --data-dir is locked by a live browser,
  // the one process that the launcher started.
  std::optional<std::int32_t> browser;
  ASSERT_TRUE(
      eventually([&] { return (browser = tv4::server::find_app_window_browser(data)).has_value(); }, 60s))
      << (fs::exists(t / "xvfb.log") ? read_file(t / "xvfb.log") : "");
  const auto lock = fs::read_symlink(data / "ui-profile/SingletonLock").string();
  EXPECT_TRUE(lock.ends_with("-" + std::to_string(*browser))) << lock;
  EXPECT_EQ(browser_start_pids(), std::vector<std::string>{std::to_string(*browser)});
  EXPECT_EQ(exe_of(*browser), fs::canonical("/usr/lib/chromium/chromium").string());
  EXPECT_FALSE(fs::exists(t / "home/Library/Application Support/TV4/ui-profile"));

  // Past the start-up grace only the window's connected page makes it ours:
  // wait for the browser's connection to the server, and a little longer.
  std::optional<std::chrono::steady_clock::time_point> connected;
  ASSERT_TRUE(eventually(
      [&] {
        if (!connected && process_holds_socket(daemon, established_to(port)))
          connected = std::chrono::steady_clock::now();
        const auto now = std::chrono::steady_clock::now();
        return connected && now - *connected > 1s && now - server_up > 6s;
      },
      60s));

  ASSERT_EQ(run({data_arg, "--tab", "settings"}), 0);
  std::this_thread::sleep_for(2s);  // time for a wrongly started browser to show up
  EXPECT_EQ(browser_start_pids(), std::vector<std::string>{std::to_string(*browser)});
  EXPECT_EQ(tv4::server::find_app_window_browser(data), browser);
  EXPECT_TRUE(tv4::instance::probe_healthz(port));
}

}  // namespace
