#include "server/window_routes.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <thread>

#include "desktop_server.hpp"
#include "support/scoped_env.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A desktop server whose PATH holds only stand-in programs: a browser that
// records each start's arguments in its own file, when installed.
struct WindowRoutes : ::testing::Test {
  test::TempDir bin;
  test::ScopedEnv path{"PATH", bin.path().string()};
  test::ScopedEnv no_browser{"TV4_NO_BROWSER", std::nullopt};
  test::DesktopServer s;
  std::shared_ptr<http::Signal> wake = http::Signal::make();
  app_state::UiEventBroadcast::Receiver pushed = s.state.ui_events->subscribe(wake);
  std::vector<std::string> hook_calls;

  void install_browser() {
    const auto script = bin / "chromium";
    test::write_file(script, "#!/bin/sh\nout='" + (bin / "started").string() +
                                 "'.$$\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && "
                                 "/bin/mv \"$out.tmp\" \"$out\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  std::vector<Args> browser_starts() {
    std::vector<Args> starts;
    for (const auto& e : fs::directory_iterator(bin.path())) {
      const std::string name = e.path().filename();
      if (!name.starts_with("started.") || name.ends_with(".tmp")) continue;
      Args args;
      std::istringstream in(test::read_file(e.path()));
      for (std::string l; std::getline(in, l);) args.push_back(l);
      starts.push_back(args);
    }
    return starts;
  }
  void install_hook() {
    s.state.focus_hook->set([this](std::string tab) { hook_calls.push_back(std::move(tab)); });
  }
  void lock_names(const std::string& target) {
    fs::create_directories(s.dir / "ui-profile");
    fs::create_symlink(target, s.dir / "ui-profile/SingletonLock");
  }
  void grace_over() { s.state.last_needs_launch_ms->store(app_state::unix_millis_now() - 60'000); }
  // The focus_tab tabs pushed so far.
  std::vector<std::string> pushed_tabs() {
    std::vector<std::string> tabs;
    for (;;) {
      auto item = pushed.try_recv();
      auto* ev = std::get_if<app_state::UiPushEvent>(&item);
      if (!ev) return tabs;
      if (auto* focus = std::get_if<app_state::UiPushEvent::FocusTab>(&ev->kind)) tabs.push_back(focus->tab);
    }
  }
  std::optional<test::RawResponse> wake_request(const std::string& query = "",
                                                const std::string& headers = {}) {
    return s.request("GET", "/api/window/wake" + query, headers);
  }
};

template <class F>
bool eventually(F f) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!f() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  return f();
}

pid_t exited_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(WindowRoutes, WakeAnswersWhatTheSecondLauncherShouldDo) {
  const std::string me = std::to_string(::getpid());
  enum class Lock { None, Live, Gone };
  const struct Case {
    const char* name;
    bool hook;
    Lock lock;
    bool browser;
    std::uint64_t app_streams, ui_streams;
    bool in_grace;
    unsigned status;
    std::string body;
    bool pushes;
  } cases[] = {
      {"hook", true, Lock::Live, true, 1, 1, true, 200, R"({"action":"native_woke"})", false},
      {"app page", false, Lock::Live, true, 1, 1, false, 200, R"({"action":"focus_pid","pid":)" + me + "}",
       true},
      {"grace", false, Lock::Live, true, 0, 0, true, 200, R"({"action":"focus_pid","pid":)" + me + "}", true},
      {"browser page only", false, Lock::Live, true, 0, 1, false, 404, R"({"action":"needs_launch"})", false},
      {"exited browser", false, Lock::Gone, false, 1, 1, true, 200, R"({"action":"focus_default_browser"})",
       true},
      {"no browser, no page", false, Lock::None, false, 0, 0, true, 404, R"({"action":"needs_launch"})",
       false},
      {"browser, no window", false, Lock::None, true, 1, 1, true, 404, R"({"action":"needs_launch"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hook_calls.clear();
    s.state.focus_hook->set({});
    if (c.hook) install_hook();
    fs::remove_all(s.dir / "ui-profile");
    if (c.lock == Lock::Live) lock_names("box-" + me);
    if (c.lock == Lock::Gone) lock_names("box-" + std::to_string(exited_pid()));
    fs::remove(bin / "chromium");
    if (c.browser) install_browser();
    s.state.app_window_streams->store(c.app_streams);
    s.state.ui_streams->store(c.ui_streams);
    if (c.in_grace) {
      s.state.last_needs_launch_ms->store(app_state::unix_millis_now());
    } else {
      grace_over();
    }
    const auto before = app_state::unix_millis_now();
    auto res = wake_request();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    EXPECT_EQ(hook_calls, c.hook ? Args{"ask"} : Args{});
    EXPECT_EQ(pushed_tabs(), c.pushes ? Args{"ask"} : Args{});
    // Each needs_launch starts the grace for the window about to be opened.
    if (c.status == 404) {
      EXPECT_GE(s.state.last_needs_launch_ms->load(), before);
    }
  }
  EXPECT_TRUE(browser_starts().empty());
}

TEST_F(WindowRoutes, WakeGivesTheNewWindowItsGrace) {
  install_browser();
  grace_over();
  auto first = wake_request("?tab=report");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"action":"needs_launch"})");
  // The launcher's window takes the profile lock before its page connects.
  lock_names("box-" + std::to_string(::getpid()));
  auto second = wake_request("?tab=report");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200u);
  EXPECT_EQ(second->body, R"({"action":"focus_pid","pid":)" + std::to_string(::getpid()) + "}");
  EXPECT_EQ(pushed_tabs(), Args{"report"});

  // A clock reading before the last needs_launch counts as no time passed.
  s.state.last_needs_launch_ms->store(app_state::unix_millis_now() + 3'600'000);
  auto third = wake_request();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200u);
}

TEST_F(WindowRoutes, WakeRefusesPagesAndPushesNothing) {
  install_hook();
  lock_names("box-" + std::to_string(::getpid()));
  const std::uint64_t last = s.state.last_needs_launch_ms->load();
  for (const std::string headers : {
           "Origin: https://evil.example\r\n",
           "Origin: null\r\n",
           "Origin: http://127.0.0.1.evil.example\r\n",
           "Sec-Fetch-Site: cross-site\r\n",
           "Sec-Fetch-Site: same-site\r\n",  // another loopback port
           "Origin: http://127.0.0.1:1\r\nSec-Fetch-Site: same-site\r\n",
       }) {
    SCOPED_TRACE(headers);
    auto res = wake_request("?tab=apps", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403u);
    EXPECT_EQ(res->body, "");
  }
  EXPECT_TRUE(hook_calls.empty());
  EXPECT_TRUE(pushed_tabs().empty());
  EXPECT_EQ(s.state.last_needs_launch_ms->load(), last);

  // The launcher sends neither header; a page's own navigation says "none".
  for (const std::string headers :
       {"", "Sec-Fetch-Site: none\r\n", "Origin: http://127.0.0.1:9\r\nSec-Fetch-Site: same-origin\r\n"}) {
    auto res = wake_request("?tab=apps", headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u) << headers;
  }
  EXPECT_EQ(hook_calls, (Args{"apps", "apps", "apps"}));

  auto repeated = wake_request("?tab=a&tab=b");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, 400u);
}

Args with_root_flag(Args args) {
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

TEST_F(WindowRoutes, OpenStartsABrowserWindowUnlessTheHookShowsTheTab) {
  install_browser();
  const std::string token = "x-tolvane-token: " + s.state.session_token + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string base = "--app=http://127.0.0.1:" + std::to_string(s.port()) + "/?tab=";
  const std::string profile = "--user-data-dir=" + (s.dir / "ui-profile").string();
  const auto open = [&](const std::string& body, const std::string& headers) {
    auto res = s.request("POST", "/api/window/open", headers, body);
    EXPECT_TRUE(res);
    return res ? res->status : 0u;
  };

  // Refusals first; nothing opens.
  EXPECT_EQ(open("{}", json), 401u);
  EXPECT_EQ(open("{}", json + token + "Origin: https://evil.example\r\n"), 403u);
  EXPECT_EQ(open("{\"tab\":5}", json + token), 422u);
  EXPECT_EQ(open("{", json), 400u);

  EXPECT_EQ(open("{}", json + token), 204u);
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 1; }));
  EXPECT_EQ(browser_starts()[0], with_root_flag({base + "apps&shell=app", "--window-size=1180,760", profile,
                                                 "--no-first-run", "--no-default-browser-check"}));

  install_hook();
  EXPECT_EQ(open(R"({"tab":"settings","lang":"ru"})", json + token), 204u);
  EXPECT_EQ(hook_calls, Args{"settings"});
  EXPECT_EQ(open(R"({"tab":"tray","mode":"mini","lang":"zh-TW","extra":1})", json + token), 204u);
  EXPECT_EQ(hook_calls, Args{"settings"});  // never asked for the tray
  ASSERT_TRUE(eventually([&] { return browser_starts().size() == 2; }));
  Args apps;
  for (const auto& start : browser_starts()) apps.push_back(start.at(0) + " " + start.at(1));
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (Args{base + "apps&shell=app --window-size=1180,760",
                        base + "tray&mode=mini&lang=zh-TW&shell=app --window-size=356,510"}));
}

}  // namespace
}  // namespace tv4::server
