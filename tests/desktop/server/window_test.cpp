#include "server/window.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::test::read_file;
using tv4::test::ScopedEnv;
using tv4::test::TempDir;
using tv4::test::write_file;
using Args = std::vector<std::string>;

TEST(BuildUiUrl, ValuesGoInUnencoded) {
  using tv4::server::build_ui_url;
  EXPECT_EQ(build_ui_url(15791, "ask", std::nullopt, std::nullopt), "http://127.0.0.1:15791/?tab=ask");
  EXPECT_EQ(build_ui_url(8080, "tray", std::nullopt, "ru"), "http://127.0.0.1:8080/?tab=tray&lang=ru");
  EXPECT_EQ(build_ui_url(1, "ask", std::nullopt, ""), "http://127.0.0.1:1/?tab=ask&lang=");
  EXPECT_EQ(build_ui_url(2, "a&b c", "m", "zh-TW"), "http://127.0.0.1:2/?tab=a&b c&mode=m&lang=zh-TW");
  EXPECT_EQ(build_ui_url(0, "", std::nullopt, std::nullopt), "http://127.0.0.1:0/?tab=");
}

TEST(AppWindowAddress, ShellParameterAddedOnce) {
  using tv4::server::app_window_address;
  EXPECT_EQ(app_window_address("http://127.0.0.1:1/?tab=ask"), "http://127.0.0.1:1/?tab=ask&shell=app");
  EXPECT_EQ(app_window_address("http://127.0.0.1:1/"), "http://127.0.0.1:1/?shell=app");
  EXPECT_EQ(app_window_address("http://127.0.0.1:1/?shell=app&tab=x"), "http://127.0.0.1:1/?shell=app&tab=x");
}

TEST(BrowserWindowSuppressed, Values) {
  {
    ScopedEnv none("TV4_NO_BROWSER", std::nullopt);
    EXPECT_FALSE(tv4::server::browser_window_suppressed());
  }
  for (const char* on : {"1", "true", "yes", "  TRUE  ", "Yes\n"}) {
    ScopedEnv env("TV4_NO_BROWSER", on);
    EXPECT_TRUE(tv4::server::browser_window_suppressed()) << on;
  }
  for (const char* off : {"0", "no", "", "on", "y", "1 1", "\xff"}) {
    ScopedEnv env("TV4_NO_BROWSER", off);
    EXPECT_FALSE(tv4::server::browser_window_suppressed()) << off;
  }
}

TEST(AppWindowArguments, ExactAndInOrder) {
  const Args base{"--app=http://127.0.0.1:7/?tab=ask&shell=app", "--window-size=1180,760",
                  "--user-data-dir=/d/ui-profile", "--no-first-run", "--no-default-browser-check"};
  using tv4::server::app_window_arguments;
  EXPECT_EQ(app_window_arguments("http://127.0.0.1:7/?tab=ask", 1180, 760, "/d/ui-profile", false), base);
  Args root = base;
  root.push_back("--no-sandbox");
  EXPECT_EQ(app_window_arguments("http://127.0.0.1:7/?tab=ask&shell=app", 1180, 760, "/d/ui-profile", true),
            root);
}

// Stand-in programs on PATH that record their arguments, one per line.
struct FakePrograms {
  TempDir t;
  FakePrograms() { fs::create_directories(t / "bin"); }
  // The program writes its arguments to t/name; `extra` runs before.
  void fake(const std::string& name, bool executable = true, const std::string& extra = {}) {
    const auto path = t / ("bin/" + name);
    write_file(path, "#!/bin/sh\n" + extra + "out='" + (t / name).string() +
                         "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && /bin/mv "
                         "\"$out.tmp\" \"$out\"\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  }
  // The arguments a stand-in was started with, once it has run.
  std::optional<Args> started(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(t / name) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!fs::exists(t / name)) return std::nullopt;
    Args args;
    std::istringstream in(read_file(t / name));
    for (std::string l; std::getline(in, l);) args.push_back(l);
    return args;
  }
};

Args with_root_flag(Args args) {
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  return args;
}

struct OpenWindow : ::testing::Test, FakePrograms {
  std::optional<ScopedEnv> no_browser;
  // The profile follows the data directory given, not the environment's.
  ScopedEnv env_data_dir{"TV4_DATA_DIR", (t / "env-data").string()};
  ScopedEnv path{"PATH", (t / "bin").string()};
  fs::path data = t / "data";
  void SetUp() override { no_browser.emplace("TV4_NO_BROWSER", std::nullopt); }
};

TEST_F(OpenWindow, AppModeBrowserWithTheDataDirectorysProfile) {
  fake("chromium");
  fake("brave-browser");  // earlier in the search order
  // Request values stay inside the one address argument.
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=tray --user-data-dir=/tmp/x&lang=a b", 356, 510,
                               data);
  const std::string profile = (data / "ui-profile").string();
  EXPECT_EQ(started("brave-browser"),
            with_root_flag({"--app=http://127.0.0.1:9/?tab=tray --user-data-dir=/tmp/x&lang=a b&shell=app",
                            "--window-size=356,510", "--user-data-dir=" + profile, "--no-first-run",
                            "--no-default-browser-check"}));
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_FALSE(fs::exists(t / "env-data"));
  EXPECT_FALSE(fs::exists(t / "chromium"));
}

TEST_F(OpenWindow, DefaultBrowserWhenNoAppBrowserStarts) {
  fake("xdg-open");
  fake("google-chrome", /*executable=*/false);  // found but cannot start
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760, data);
  EXPECT_EQ(started("xdg-open"), (Args{"http://127.0.0.1:9/?tab=ask"}));
  EXPECT_EQ(tv4::server::find_chromium_browser(), t / "bin/google-chrome");
}

TEST_F(OpenWindow, SuppressedOpensNothing) {
  fake("chromium");
  fake("xdg-open");
  no_browser.emplace("TV4_NO_BROWSER", " TRUE ");
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760, data);
  EXPECT_FALSE(fs::exists(data / "ui-profile"));
  no_browser.emplace("TV4_NO_BROWSER", "0");
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760, data);
  ASSERT_TRUE(started("chromium").has_value());
  EXPECT_FALSE(fs::exists(t / "xdg-open"));
}

TEST(FindChromiumBrowser, SearchOrder) {
  TempDir t;
  std::optional<ScopedEnv> path;
  ScopedEnv home("HOME", (t / "home").string());
  for (const char* d : {"a", "b"}) fs::create_directories(t / d);
  write_file(t / "b/google-chrome", "");
  write_file(t / "a/chromium", "");
  fs::create_directories(t / "a/microsoft-edge");  // a directory is no browser
  path.emplace("PATH", ":" + (t / "a").string() + ":" + (t / "b").string());
  EXPECT_EQ(tv4::server::find_chromium_browser(), t / "a/chromium");  // directories first, then names
  path.emplace("PATH", (t / "b").string());
  EXPECT_EQ(tv4::server::find_chromium_browser(), t / "b/google-chrome");
  path.emplace("PATH", std::nullopt);
  EXPECT_EQ(tv4::server::find_chromium_browser(), std::nullopt);

  // Application bundles belong to macOS: on Linux one in the home folder is
  // not a browser to start, and PATH still decides.
  const auto apps = t / "home/Applications";
  write_file(apps / "Brave Browser.app/Contents/MacOS/Brave Browser", "");
  path.emplace("PATH", (t / "a").string());
  EXPECT_EQ(tv4::server::find_chromium_browser(), t / "a/chromium");
}

TEST(SingletonLockPid, ReadsTheNumberAfterTheLastDash) {
  const struct {
    std::string target;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"myhost-4242", 4242},
      {"my-host.example-77", 77},
      {"host- 12 \n", 12},
      {"host-+5", 5},
      {"host\xff-9", 9},
      {"host-2147483647", 2147483647},
      {"host-2147483648", std::nullopt},
      {"host-0", 0},
      {"host-", std::nullopt},
      {"host", std::nullopt},
      {"host-12a", std::nullopt},
      {"host-1 2", std::nullopt},
      {"host-+", std::nullopt},
      {"host-++3", std::nullopt},
      {"host-0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::server::singleton_lock_pid(c.target), c.pid) << c.target;
}

TEST(FindAppWindowBrowser, OnlyALiveProcessNamedByTheLock) {
  TempDir t;
  fs::create_directories(t / "ui-profile");
  const auto lock = t / "ui-profile/SingletonLock";
  EXPECT_EQ(tv4::server::find_app_window_browser(t.path()), std::nullopt);  // no lock

  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const struct {
    std::string target;
    std::optional<std::int32_t> pid;
  } cases[] = {
      {"box-" + std::to_string(::getpid()), ::getpid()},
      {"box-" + std::to_string(gone), std::nullopt},
      {"box-0", std::nullopt},  // the null signal would go to our own group
      {"no-number", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(lock);
    fs::create_symlink(c.target, lock);
    EXPECT_EQ(tv4::server::find_app_window_browser(t.path()), c.pid) << c.target;
  }
  fs::remove(lock);
  write_file(lock, "box-" + std::to_string(::getpid()));  // a file, not a link
  EXPECT_EQ(tv4::server::find_app_window_browser(t.path()), std::nullopt);
}

// What the stand-in window tools were asked, "tool args…" per call.
struct Activate : ::testing::Test, FakePrograms {
  ScopedEnv path{"PATH", (t / "bin").string()};
  std::string me = std::to_string(::getpid());
  void tool(const std::string& name, const std::string& body) {
    write_file(t / ("bin/" + name),
               "#!/bin/sh\necho \"" + name + " $*\" >> '" + (t / "calls").string() + "'\n" + body);
    fs::permissions(t / ("bin/" + name), fs::perms::owner_all);
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(t / "calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(Activate, RaisesEveryWindowOfTheProcessThroughTheDesktopsTools) {
  const std::string wmctrl_list = "if [ \"$1\" = -l ]; then printf '0x01 0 " + me +
                                  " box Tolvane\\n0x02 0 1 box other\\n0x03 -1 " + me + " box Tray\\n'; fi\n";
  const std::string wmctrl_none = "if [ \"$1\" = -l ]; then printf '0x02 0 1 box other\\n'; fi\n";
  const std::string xdo = "if [ \"$1\" = search ]; then printf '41\\n42\\n'; fi\n";
  const struct {
    const char* name;
    std::string wmctrl, xdotool;  // empty: not installed
    std::vector<std::string> want;
  } cases[] = {
      {"wmctrl", wmctrl_list, "", {"wmctrl -l -p", "wmctrl -i -a 0x01", "wmctrl -i -a 0x03"}},
      {"wmctrl first", wmctrl_list, xdo, {"wmctrl -l -p", "wmctrl -i -a 0x01", "wmctrl -i -a 0x03"}},
      {"xdotool when wmctrl finds none",
       wmctrl_none,
       xdo,
       {"wmctrl -l -p", "xdotool search --onlyvisible --pid " + me, "xdotool windowactivate 41",
        "xdotool windowactivate 42"}},
      {"xdotool when wmctrl fails",
       "exit 1\n",
       xdo,
       {"wmctrl -l -p", "xdotool search --onlyvisible --pid " + me, "xdotool windowactivate 41",
        "xdotool windowactivate 42"}},
      {"xdotool",
       "",
       xdo,
       {"xdotool search --onlyvisible --pid " + me, "xdotool windowactivate 41",
        "xdotool windowactivate 42"}},
      {"neither", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(t / "calls");
    for (const char* name : {"wmctrl", "xdotool"}) fs::remove(t / "bin" / name);
    if (!c.wmctrl.empty()) tool("wmctrl", c.wmctrl);
    if (!c.xdotool.empty()) tool("xdotool", c.xdotool);
    tv4::server::activate_app_pid(::getpid());
    EXPECT_EQ(calls(), c.want);
  }
}

TEST_F(Activate, NoProcessNoCall) {
  tool("wmctrl", "");
  tool("xdotool", "");
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  for (const std::int32_t pid : {0, -1, -2147483647, static_cast<std::int32_t>(gone)})
    tv4::server::activate_app_pid(pid);
  EXPECT_EQ(calls(), std::vector<std::string>{});
}

TEST(CallFocusHook, CalledOnlyWhenInstalled) {
  tv4::server::FocusHook hook;
  EXPECT_FALSE(tv4::server::call_focus_hook(hook, "ask"));
  std::vector<std::string> seen;
  hook.set([&seen](std::string tab) { seen.push_back(std::move(tab)); });
  EXPECT_TRUE(tv4::server::call_focus_hook(hook, "tray"));
  EXPECT_EQ(seen, std::vector<std::string>{"tray"});
}

}  // namespace
