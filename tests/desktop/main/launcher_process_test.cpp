// The built program started for real: launcher, background server and hand-off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/instance_lock.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "win_shell/ui_port.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv4::test::FakeHttpServer;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::vector<std::string> cmdline_args(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Live or exited children of this process; with the subreaper flag set that
// includes whatever a finished launcher left running.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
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
    if (rest >> state >> ppid && ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

struct ProgramTest : ::testing::Test {
  TempDir t;
  fs::path data = t / "data";
  std::uint16_t port = tv4::test::free_loopback_port();
  std::vector<std::string> env;
  pid_t daemon = -1;

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(t / "bin");
    fs::create_directories(t / "home");
    env = {"HOME=" + (t / "home").string(), "PATH=" + (t / "bin").string() + ":/usr/bin:/bin",
           "TV4_UI_PORT=" + std::to_string(port)};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
  }
  void TearDown() override {
    if (daemon > 0) {
      ::kill(daemon, SIGTERM);
      int status = 0;
      ASSERT_TRUE(eventually([&] { return ::waitpid(daemon, &status, WNOHANG) == daemon; }));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_FALSE(fs::exists(data / "ui.port"));
    }
    // Reap whatever else ended here (browser stand-ins).
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  void set_env(const std::string& name, const std::string& value) {
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }

  pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(TV4_TOLVANE_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, TV4_TOLVANE_BIN, nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
  }

  // Runs the program to its end and returns its exit status.
  int run(const std::vector<std::string>& args) {
    const pid_t pid = start(args);
    if (pid < 0) return -100;
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -101;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -102;
  }

  // The server that holds the lock writes its pid there.
  pid_t wait_for_daemon() {
    pid_t pid = -1;
    eventually([&] {
      if (!fs::exists(data / "tolvane.lock")) return false;
      const std::string text = read_file(data / "tolvane.lock");
      pid = text.empty() ? -1 : std::stoi(text);
      return pid > 0 && tv4::win_shell::probe_healthz(port);
    });
    return pid;
  }

  void install_fake_browser() {
    // Each start writes its arguments, one per line, to its own file.
    const auto script = t / "bin/chromium";
    write_file(script, "#!/bin/sh\nout='" + (t / "browser").string() +
                           "'.$$\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && /bin/mv "
                           "\"$out.tmp\" \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<std::vector<std::string>> browser_starts() {
    std::vector<std::vector<std::string>> starts;
    for (const auto& e : fs::directory_iterator(t.path())) {
      const std::string name = e.path().filename();
      if (!name.starts_with("browser.") || name.ends_with(".tmp")) continue;
      std::istringstream in(read_file(e.path()));
      std::vector<std::string> args;
      for (std::string l; std::getline(in, l);) args.push_back(l);
      starts.push_back(args);
    }
    return starts;
  }
};

TEST_F(ProgramTest, LauncherStartsOneBackgroundServerAndHandsOverToIt) {
  set_env("TV4_NO_BROWSER", "1");
  const std::string data_arg = "--data-dir=" + data.string();
  ASSERT_EQ(run({data_arg}), 0);

  daemon = wait_for_daemon();
  ASSERT_GT(daemon, 0);
  EXPECT_EQ(cmdline_args(daemon),
            (std::vector<std::string>{"--daemon", "--port=" + std::to_string(port), data_arg}));
  EXPECT_EQ(::getsid(daemon), daemon);  // a session of its own
  EXPECT_EQ(tv4::win_shell::read_ui_port(data), port);

  ASSERT_EQ(run({data_arg}), 0);
  EXPECT_EQ(children(), std::vector<pid_t>{daemon});  // no second server, not even one that ended
  EXPECT_TRUE(tv4::win_shell::probe_healthz(port));
}

TEST_F(ProgramTest, LauncherOpensAppWindowsSizedByTab) {
  install_fake_browser();
  const std::string data_arg = "--data-dir=" + data.string();
  ASSERT_EQ(run({data_arg, "--tab", "tray"}), 0);
  daemon = wait_for_daemon();
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 1; }));

  const std::string profile = (t / "home/Library/Application Support/TV4/ui-profile").string();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/?tab=";
  EXPECT_EQ(browser_starts()[0],
            (std::vector<std::string>{"--app=" + base + "tray&shell=app", "--window-size=356,510",
                                      "--user-data-dir=" + profile, "--no-first-run",
                                      "--no-default-browser-check"}));
  EXPECT_TRUE(fs::is_directory(profile));

  // The running server keeps no window, so a second start opens one more.
  ASSERT_EQ(run({data_arg, "--lang=ru"}), 0);
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 2; }));
  std::vector<std::string> apps;
  for (const auto& s : browser_starts()) apps.push_back(s.at(0) + " " + s.at(1));
  EXPECT_THAT(apps, ::testing::UnorderedElementsAre(
                        "--app=" + base + "tray&shell=app --window-size=356,510",
                        "--app=" + base + "ask&lang=ru&shell=app --window-size=1180,760"));
}

TEST_F(ProgramTest, SecondStartWakesTheLockHolderOnce) {
  set_env("TV4_NO_BROWSER", "1");
  auto lock = tv4::main::acquire_instance_lock(data / "tolvane.lock");
  ASSERT_TRUE(lock.file.has_value());
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("204 No Content");
  });
  write_file(data / "ui.port", std::to_string(server.port()) + "\n");

  ASSERT_EQ(run({"--data-dir=" + data.string()}), 0);
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /healthz HTTP/1.1", "GET /api/window/wake?tab=ask HTTP/1.1"}));
  EXPECT_TRUE(children().empty());
}

TEST_F(ProgramTest, ServerRoleKeepsToOneInstanceAndFallsBackToAFreePort) {
  // The asked port is taken: a daemon binds another one and publishes it.
  FakeHttpServer occupant([](const std::string&) { return std::string(); });
  set_env("TV4_UI_PORT", std::to_string(occupant.port()));
  const std::string data_arg = "--data-dir=" + data.string();
  const pid_t pid = start({"--daemon", data_arg});
  ASSERT_GT(pid, 0);
  daemon = pid;
  ASSERT_TRUE(eventually([&] { return tv4::win_shell::read_ui_port(data).has_value(); }));
  const auto bound = *tv4::win_shell::read_ui_port(data);
  EXPECT_NE(bound, occupant.port());
  EXPECT_TRUE(tv4::win_shell::probe_healthz(bound));

  // A second server on the same data directory ends at once and leaves ui.port alone.
  EXPECT_EQ(run({"--no-window", data_arg}), 0);
  EXPECT_EQ(tv4::win_shell::read_ui_port(data), bound);

  // Without --daemon a taken port is not replaced: that server just ends.
  TempDir other;
  EXPECT_EQ(run({"--headless", "--data-dir=" + other.path().string()}), 0);
  EXPECT_FALSE(fs::exists(other / "ui.port"));
}

}  // namespace
