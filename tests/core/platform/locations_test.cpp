/*
 * Checks where settings and data folders are looked for, with two kinds of input. The tests of
 * base folders, home and user-dirs.dirs go through the real process environment, which ScopedEnv
 * changes for a scope and TempDir backs with a home on disk. The tool table instead builds Env
 * values with a made-up system, home and variable lookup, so the macOS and Windows rows run on
 * Linux too. The last test ties both together through process_env.
 */
#include "platform/locations.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::platform {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

TEST(XdgBases, AbsoluteVariablesWinAndAnythingElseFallsBackBelowHome) {
  TempDir home;
  // HOME points at a temporary folder, so a fallback can be told from the real home of whoever
  // runs the test.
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
      // The inner block ends this override before the loop below sets the same variable again.
      ScopedEnv v(c.var, "/srv/elsewhere");
      EXPECT_EQ(c.get(), fs::path("/srv/elsewhere"));
    }
    // nullopt is the unset case and differs from the empty string. ~/x is refused as well: the
    // tilde is shell syntax, and as a path it is relative.
    for (const std::optional<std::string>& bad :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"relative/dir"}, std::optional<std::string>{"~/x"}}) {
      ScopedEnv v(c.var, bad);
      EXPECT_EQ(c.get(), home.path() / c.fallback);
    }
  }
}

TEST(HomeDir, ARelativeOrBlankHomeIsNotUsed) {
  // No exact home is expected, since the replacement depends on the machine; only an absolute path
  // that differs from the bad value is required.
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
  // The expected path is fixed below HOME even on Linux. The scan in no_macos_places_test.cpp
  // walks only apps and libs, so the name may be spelled out here.
  EXPECT_EQ(legacy_data_dir(), home.path() / "Library" / "Application Support" / "TV4");
  EXPECT_EQ(current_os_name(), "linux");
}

TEST(TildePath, OnlyPathsBelowTheHomeGetTheTilde) {
  ScopedEnv h("HOME", "/home/u");
  EXPECT_EQ(tilde_path("/home/u/.local/share/tolvane"), "~/.local/share/tolvane");
  EXPECT_EQ(tilde_path("/home/u"), "~");
  EXPECT_EQ(tilde_path("/home/u/"), "~");
  // /home/u is a prefix of this text but not a parent folder; a plain text comparison would give
  // ~ser2/x.
  EXPECT_EQ(tilde_path("/home/user2/x"), "/home/user2/x");
  EXPECT_EQ(tilde_path("/srv/tolvane"), "/srv/tolvane");
  EXPECT_EQ(tilde_path("relative/x"), "relative/x");
}

TEST(UserDirs, ReadsTheQuotedEntriesAndRefusesTheHomeItself) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  // Asked before the file exists: a missing user-dirs.dirs is no value, not an error.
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

TEST(UserDirs, TheLastAssignmentCountsAndNoEntryLeadsOutOfItsPlace) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  // A set base moves the file too: it is now read from cfg instead of .config.
  ScopedEnv x("XDG_CONFIG_HOME", (home / "cfg").string());
  struct Case {
    const char* file;
    std::optional<fs::path> desktop;
  };
  // Only the last assignment counts, even a bad one: a relative second line gives nullopt and does
  // not bring back $HOME/A. The key must match in full, so XDG_DESKTOP_DIRS is another key. Spaces
  // around the key and the = are accepted, a slash at the end is dropped, and an escaped quote
  // inside the value becomes a plain one. A path with .., the bare root and an unquoted value are
  // refused.
  const Case cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"$HOME/B\"\n", home / "B"},
      {"XDG_DESKTOP_DIR=\"$HOME/A\"\nXDG_DESKTOP_DIR=\"relative\"\n", std::nullopt},
      {"XDG_DESKTOP_DIRS=\"$HOME/Wrong\"\n", std::nullopt},
      {"  XDG_DESKTOP_DIR = \"$HOME/Spaced\"  \n", home / "Spaced"},
      {"XDG_DESKTOP_DIR=\"$HOME/Desk top/\"\n", home / "Desk top"},
      {"XDG_DESKTOP_DIR=\"$HOME/../other\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"/\"\n", std::nullopt},
      {"XDG_DESKTOP_DIR=$HOME/Unquoted\n", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Esc\\\"aped\"\n", home / "Esc\"aped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // The file is replaced for each row, so user_dir has to read it afresh; a result kept from the
    // row before would fail.
    test::write_file(home / "cfg/user-dirs.dirs", c.file);
    EXPECT_EQ(user_dir(UserDir::desktop), c.desktop);
  }
}

// The places each tool reads, on each system, for a home without and with
// the variables that move them. Sources:
//  VS Code        code.visualstudio.com/docs/getstarted/settings#_settings-file-locations
//                 (Linux $HOME/.config/Code/User, macOS ~/Library/Application Support/Code/User,
//                 Windows %APPDATA%\Code\User)
//  Electron apps  electronjs.org/docs/latest/api/app#appgetpathname (appData: $XDG_CONFIG_HOME
//                 or ~/.config on Linux): Claude Desktop, Cherry Studio, Cursor, VS Code
//  Zed            zed.dev/docs/configuring-zed (~/.config/zed/settings.json, $XDG_CONFIG_HOME/zed
//                 on Linux, %APPDATA%\Zed on Windows)
//  Claude Code    code.claude.com/docs/en/settings (~/.claude/settings.json, ~/.claude.json,
//                 CLAUDE_CONFIG_DIR)
//  Codex          developers.openai.com/codex (CODEX_HOME, default ~/.codex)
//  OpenCode       opencode.ai/docs/config (~/.config/opencode/opencode.json; auth in
//                 ~/.local/share/opencode)
//  pip            pip.pypa.io/en/stable/topics/configuration (Linux $XDG_CONFIG_HOME/pip/pip.conf
//                 and legacy ~/.pip/pip.conf)
//  Claude Desktop and Codex Desktop ship no Linux build (claude.ai/download, the Codex app's
//                 download page name macOS and Windows only).
TEST(ToolLocations, EachToolIsFoundWhereItReadsOnEachSystem) {
  using Vars = std::map<std::string, std::string, std::less<>>;
  // Each Env owns its map, moved into the lookup function, so the rows stay valid after env_of
  // returns. A relative value is passed through as it is; the code under test has to refuse it.
  auto env_of = [](Os os, Vars vars) {
    return Env{.os = os, .home = "/h", .var = [vars = std::move(vars)](std::string_view name) {
                 auto it = vars.find(name);
                 // A missing name must be nullopt, not an empty string. The explicit optional
                 // gives both branches of the ?: a common type.
                 return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
               }};
  };
  struct Case {
    const char* name;
    Env env;
    const char* vscode;
    const char* cline;
    const char* zed;
    const char* claude_desktop;
    const char* cherry;
    const char* claude_code;
    const char* codex;
    const char* opencode;
    const char* opencode_data;
    // Compared as a whole list, so the order of the files counts as well as the paths.
    std::vector<fs::path> pip;
  };
  // APPDATA is set on Linux and macOS to show that it has no effect there. The blanks around
  // CODEX_HOME have to be trimmed: " /x/codex " gives /x/codex. The old pip file stays at
  // /h/.pip/pip.conf when XDG_CONFIG_HOME moves the newer one. On macOS Zed and OpenCode keep to
  // .config while VS Code and Claude Desktop use Library, and on Windows the Zed folder is written
  // with a capital Z.
  const Case cases[] = {
      {"linux",
       env_of(Os::linux_os, {}),
       "/h/.config/Code/User",
       "/h/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings",
       "/h/.config/zed",
       "/h/.config/Claude",
       "/h/.config/CherryStudio",
       "/h/.claude",
       "/h/.codex",
       "/h/.config/opencode",
       "/h/.local/share/opencode",
       {"/h/.config/pip/pip.conf", "/h/.pip/pip.conf"}},
      {"linux, moved",
       env_of(Os::linux_os, {{"XDG_CONFIG_HOME", "/x/cfg"},
                             {"APPDATA", "/x/appdata"},
                             {"XDG_DATA_HOME", "/x/data"},
                             {"CLAUDE_CONFIG_DIR", "/x/claude"},
                             {"CODEX_HOME", " /x/codex "}}),
       "/x/cfg/Code/User",
       "/x/cfg/Code/User/globalStorage/saoudrizwan.claude-dev/settings",
       "/x/cfg/zed",
       "/x/cfg/Claude",
       "/x/cfg/CherryStudio",
       "/x/claude",
       "/x/codex",
       "/x/cfg/opencode",
       "/x/data/opencode",
       {"/x/cfg/pip/pip.conf", "/h/.pip/pip.conf"}},
      {"linux, relative values are not places",
       env_of(Os::linux_os,
              {{"XDG_CONFIG_HOME", "cfg"}, {"CLAUDE_CONFIG_DIR", "claude"}, {"CODEX_HOME", "codex"}}),
       "/h/.config/Code/User",
       "/h/.config/Code/User/globalStorage/saoudrizwan.claude-dev/settings",
       "/h/.config/zed",
       "/h/.config/Claude",
       "/h/.config/CherryStudio",
       "/h/.claude",
       "/h/.codex",
       "/h/.config/opencode",
       "/h/.local/share/opencode",
       {"/h/.config/pip/pip.conf", "/h/.pip/pip.conf"}},
      {"macos",
       env_of(Os::macos, {{"APPDATA", "/x/appdata"}}),
       "/h/Library/Application Support/Code/User",
       "/h/Library/Application Support/Code/User/globalStorage/saoudrizwan.claude-dev/settings",
       "/h/.config/zed",
       "/h/Library/Application Support/Claude",
       "/h/Library/Application Support/CherryStudio",
       "/h/.claude",
       "/h/.codex",
       "/h/.config/opencode",
       "/h/.local/share/opencode",
       {"/h/Library/Application Support/pip/pip.conf", "/h/.config/pip/pip.conf", "/h/.pip/pip.conf"}},
      {"windows",
       env_of(Os::windows, {{"APPDATA", "/w/Roaming"}}),
       "/w/Roaming/Code/User",
       "/w/Roaming/Code/User/globalStorage/saoudrizwan.claude-dev/settings",
       "/w/Roaming/Zed",
       "/w/Roaming/Claude",
       "/w/Roaming/CherryStudio",
       "/h/.claude",
       "/h/.codex",
       "/h/.config/opencode",
       "/h/.local/share/opencode",
       {"/w/Roaming/pip/pip.ini", "/h/pip/pip.ini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vscode_user_dir(c.env), fs::path(c.vscode));
    EXPECT_EQ(cline_settings_dir(c.env), fs::path(c.cline));
    EXPECT_EQ(zed_config_dir(c.env), fs::path(c.zed));
    EXPECT_EQ(claude_desktop_dir(c.env), fs::path(c.claude_desktop));
    EXPECT_EQ(cherry_studio_dir(c.env), fs::path(c.cherry));
    EXPECT_EQ(claude_code_dir(c.env), fs::path(c.claude_code));
    EXPECT_EQ(claude_code_state_file(c.env), fs::path("/h/.claude.json"));
    EXPECT_EQ(codex_home(c.env), fs::path(c.codex));
    EXPECT_EQ(opencode_config_dir(c.env), fs::path(c.opencode));
    EXPECT_EQ(opencode_data_dir(c.env), fs::path(c.opencode_data));
    EXPECT_EQ(gemini_dir(c.env), fs::path("/h/.gemini"));
    EXPECT_EQ(pip_config_files(c.env), c.pip);
  }
  EXPECT_EQ(codex_desktop_dir(env_of(Os::linux_os, {})), std::nullopt);
  EXPECT_EQ(codex_desktop_dir(env_of(Os::macos, {})), fs::path("/h/Library/Application Support/Codex"));
  // Without APPDATA a Windows home still has its roaming folder.
  EXPECT_EQ(vscode_user_dir(env_of(Os::windows, {})), fs::path("/h/AppData/Roaming/Code/User"));
}

TEST(ToolLocations, TheProcessEnvironmentIsTheDefault) {
  TempDir home;
  ScopedEnv h("HOME", home.path().string());
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  // APPDATA is cleared too, so that a value from the machine running the test cannot reach the
  // lookups.
  ScopedEnv a("APPDATA", std::nullopt);
  const Env env = process_env();
  EXPECT_EQ(env.os, Os::linux_os);
  EXPECT_EQ(env.home, home.path());
  EXPECT_EQ(vscode_user_dir(env), home / ".config/Code/User");
  EXPECT_EQ(os_from_name("linux"), Os::linux_os);
  // The names are case-sensitive; the accepted spelling is the one current_os_name returns.
  EXPECT_EQ(os_from_name("Linux"), std::nullopt);
}

}  // namespace
}  // namespace tv4::platform
