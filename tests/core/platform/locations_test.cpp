#include "platform/locations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(XdgBases, AbsoluteVariablesWinAndAnythingElseFallsBackBelowHome) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  struct Case {
    const char* var;
    fs::path (*get)();
    const char* fallback;
  };
  const Case cases[] = {{"XDG_CONFIG_HOME", config_home, ".config"},
                        {"XDG_DATA_HOME", data_home, ".local/share"},
                        {"XDG_CACHE_HOME", cache_home, ".cache"},
                        {"XDG_STATE_HOME", state_home, ".local/state"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    {
      ScopedEnv v(c.var, "/srv/elsewhere");
      EXPECT_EQ(c.get(), fs::path("/srv/elsewhere"));
    }
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"relative/dir"}, std::optional<std::string>{"~/x"}}) {
      ScopedEnv v(c.var, bad);
      EXPECT_EQ(c.get(), home.path() / c.fallback);
    }
  }
}

TEST(HomeDir, ARelativeOrBlankHomeIsNotUsed) {
  for (const char* bad : {"", "relative/home", "   "}) {
    ScopedEnv h("HOME", std::string(bad));
    const fs::path got = home_dir();
    EXPECT_TRUE(got.is_absolute()) << bad;
    EXPECT_NE(got, fs::path(bad));
  }
}

TEST(DataDir, LinuxUsesTheDataBaseAndTheLegacyFolderStaysBelowHome) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  {
    ScopedEnv x("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(default_data_dir(), home.path() / ".local/share/tolvane");
  }
  {
    ScopedEnv x("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(default_data_dir(), fs::path("/srv/data/tolvane"));
  }
  EXPECT_EQ(legacy_data_dir(), home.path() / "Library" / "Application Support" / "TV4");
  EXPECT_EQ(current_os_name(), "linux");
}

TEST(UserDirs, ReadsTheQuotedEntriesAndRefusesTheHomeItself) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(user_dir(UserDir::desktop), std::nullopt) << "no file";
  test::write_file(home / ".config/user-dirs.dirs",
                   "# written by xdg-user-dirs-update\n"
                   "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                   "XDG_DOWNLOAD_DIR=\"/data/Downloads\"\n"
                   "XDG_DOCUMENTS_DIR=\"$HOME\"\n");
  EXPECT_EQ(user_dir(UserDir::desktop), home.path() / "Schreibtisch");
  EXPECT_EQ(user_dir(UserDir::download), fs::path("/data/Downloads"));
  EXPECT_EQ(user_dir(UserDir::documents), std::nullopt) << "$HOME alone means unset";
}

}  // namespace
}  // namespace tv4::platform
