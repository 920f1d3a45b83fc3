#pragma once

// The built program started for real, as a child of the test with its own
// environment, in a temporary data directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "instance/ui_port.hpp"
#include "main/instance_lock.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tv4::test::program {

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

inline std::vector<std::string> cmdline_args(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Live or exited children of this process; with the subreaper flag set that
// includes whatever a finished launcher left running.
inline std::vector<pid_t> children() {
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
  std::uint16_t gateway_port = tv4::test::free_loopback_port();
  std::vector<std::string> env;
  pid_t daemon = -1;

  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(t / "bin");
    fs::create_directories(t / "home");
    env = {"HOME=" + (t / "home").string(), "PATH=" + (t / "bin").string() + ":/usr/bin:/bin",
           "TV4_UI_PORT=" + std::to_string(port), "TV4_GATEWAY_PORT=" + std::to_string(gateway_port)};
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
    if (HasFailure()) std::cerr << "program's standard error:\n" << stderr_text();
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
    // Standard output and error of every start are appended to a file each.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, TV4_TOLVANE_BIN, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }
  fs::path stderr_path() const { return t / "stderr"; }
  fs::path stdout_path() const { return t / "stdout"; }
  std::string stdout_text() const { return fs::exists(stdout_path()) ? read_file(stdout_path()) : ""; }
  std::string stderr_text() const { return fs::exists(stderr_path()) ? read_file(stderr_path()) : ""; }

  // The exit status once the process ended within `limit`: the code, -102
  // for a signal, -101 when it was still running (then it is killed).
  int wait_exit(pid_t pid, std::chrono::milliseconds limit = 60s) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -101;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -102;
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
      return pid > 0 && tv4::instance::probe_healthz(port);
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

}  // namespace tv4::test::program
