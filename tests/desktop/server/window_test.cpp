#include "server/window.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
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

// A PATH of stand-in programs that record their arguments, one per line.
struct OpenWindow : ::testing::Test {
  TempDir t;
  std::optional<ScopedEnv> no_browser;
  ScopedEnv data_dir{"TV4_DATA_DIR", (t / "data").string()};
  ScopedEnv path{"PATH", (t / "bin").string()};
  void SetUp() override {
    fs::create_directories(t / "bin");
    no_browser.emplace("TV4_NO_BROWSER", std::nullopt);
  }
  void fake(const std::string& name, bool executable = true) {
    const auto path = t / ("bin/" + name);
    write_file(path, "#!/bin/sh\nout='" + (t / name).string() +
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
  void TearDown() override {
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
  }
};

TEST_F(OpenWindow, AppModeBrowserWithItsOwnProfile) {
  fake("chromium");
  fake("brave-browser");  // earlier in the search order
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=tray", 356, 510);
  const std::string profile = (t / "data/ui-profile").string();
  EXPECT_EQ(started("brave-browser"),
            (Args{"--app=http://127.0.0.1:9/?tab=tray&shell=app", "--window-size=356,510",
                  "--user-data-dir=" + profile, "--no-first-run", "--no-default-browser-check"}));
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_FALSE(fs::exists(t / "chromium"));
}

TEST_F(OpenWindow, DefaultBrowserWhenNoAppBrowserStarts) {
  fake("xdg-open");
  fake("google-chrome", /*executable=*/false);  // found but cannot start
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760);
  EXPECT_EQ(started("xdg-open"), (Args{"http://127.0.0.1:9/?tab=ask"}));
  EXPECT_EQ(tv4::server::find_chromium_browser(), t / "bin/google-chrome");
}

TEST_F(OpenWindow, SuppressedOpensNothing) {
  fake("chromium");
  fake("xdg-open");
  no_browser.emplace("TV4_NO_BROWSER", " Yes ");
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760);
  EXPECT_FALSE(fs::exists(t / "data/ui-profile"));
  no_browser.emplace("TV4_NO_BROWSER", "0");
  tv4::server::open_app_window("http://127.0.0.1:9/?tab=ask", 1180, 760);
  ASSERT_TRUE(started("chromium").has_value());
  EXPECT_FALSE(fs::exists(t / "xdg-open"));
}

TEST(FindChromiumBrowser, SearchOrder) {
  TempDir t;
  std::optional<ScopedEnv> path;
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
}

}  // namespace
