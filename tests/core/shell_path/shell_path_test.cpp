#include "shell_path/shell_path.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::test::ScopedEnv;
using tv4::test::TempDir;
using tv4::test::write_file;

void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : ":") + p;
  return s;
}

TEST(HomeDir, FallsBackOnBlankOrInvalidValues) {
  const std::string tmp = fs::temp_directory_path().string();
  struct Case {
    std::optional<std::string> home, profile;
    std::string expected;
  } cases[] = {
      {"/home/u", "/users/u", "/home/u"},
      {" /home/u ", std::nullopt, " /home/u "},  // returned as set, not trimmed
      {"   ", "/users/u", "/users/u"},
      {"", "/users/u", "/users/u"},
      {"/home/\xff", "/users/u", "/users/u"},
      {"   ", "\t", tmp},
      {"\u3000", "/users/u", "/users/u"},  // Unicode white space is blank too
      {"\u00a0 ", "\u3000", tmp},
      {std::nullopt, std::nullopt, tmp},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home), p("USERPROFILE", c.profile);
    EXPECT_EQ(tv4::shell_path::home_dir().string(), c.expected);
  }
}

TEST(UserBinDirs, FixedListThenNvmVersionsByDescendingBytes) {
  TempDir tmp;
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  const std::string h = tmp.path().string();
  for (const char* v : {"v18.20.0", "v22.16.0", "v9.0.0"})
    fs::create_directories(tmp / ".nvm/versions/node" / v);
  const std::vector<std::string> expected = {
      h + "/.local/bin",
      h + "/.npm-global/bin",
      h + "/.bun/bin",
      h + "/.volta/bin",
      h + "/.opencode/bin",
      h + "/.claude/local",
      h + "/.tv4/bin",
      h + "/.local/share/pnpm",
      h + "/AppData/Roaming/npm",
      h + "/.nvm/versions/node/v9.0.0/bin",
      h + "/.nvm/versions/node/v22.16.0/bin",
      h + "/.nvm/versions/node/v18.20.0/bin",
  };
  EXPECT_EQ(tv4::shell_path::user_bin_dirs(tmp.path()), expected);
  // No nvm directory adds nothing.
  EXPECT_EQ(tv4::shell_path::user_bin_dirs(tmp / "nobody").size(), 9u);
  // pnpm's home follows the XDG data base.
  ScopedEnv moved("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(tv4::shell_path::user_bin_dirs(tmp / "nobody").at(7), "/srv/data/pnpm");
}

TEST(MergedPath, OrderAndDeduplication) {
  TempDir tmp;
  const std::string h = tmp.path().string();
  fs::create_directories(tmp / ".nvm/versions/node/v22.16.0");
  auto user = tv4::shell_path::user_bin_dirs(tmp.path());
  const std::string user_part = joined(user);

  EXPECT_EQ(tv4::shell_path::merged_path("/usr/bin:/bin", "/opt/homebrew/bin:/usr/bin", tmp.path()),
            "/usr/bin:/bin:/opt/homebrew/bin:" + user_part + ":/usr/local/bin:/opt/local/bin");
  // Nothing inherited, nothing captured: the user and the well-known directories.
  EXPECT_EQ(tv4::shell_path::merged_path(std::nullopt, std::nullopt, tmp.path()),
            user_part + ":/opt/homebrew/bin:/usr/local/bin:/opt/local/bin");
  // Empty entries go, and an inherited entry already holding a user directory is not repeated.
  EXPECT_EQ(tv4::shell_path::merged_path("::" + h + "/.bun/bin::/x", ":/x:", tmp.path())
                .rfind(h + "/.bun/bin:/x:" + h + "/.local/bin:", 0),
            0u);
  // A home holding ":" cannot be written into PATH: the inherited value stays.
  EXPECT_EQ(tv4::shell_path::merged_path("/usr/bin", "/opt/x", "/home/a:b"), "/usr/bin");
  EXPECT_EQ(tv4::shell_path::merged_path(std::nullopt, "/opt/x", "/home/a:b"), "");
}

TEST(SplitUnique, SkipsEmptyAndSeenEntries) {
  std::vector<std::string> list;
  std::set<std::string> seen{"/seen"};
  tv4::shell_path::split_unique(list, seen, "/a::/seen:/b:/a:");
  EXPECT_EQ(list, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(seen.size(), 3u);
}

class LoginShell : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path shell = tmp / "fake-login-shell";
};

TEST_F(LoginShell, BannerBeforeTheMarkersIsIgnored) {
  // The fake shell records what it was given, prints a banner and runs the
  // script with the PATH its "profile" built.
  write_script(shell,
               "printf '%s\\n' \"$1\" \"$2\" \"$TERM\" > \"$0.args\"\n"
               "echo 'Welcome! Last login: today'\n"
               "PATH=/opt/homebrew/bin:/usr/bin; export PATH\n"
               "exec /bin/sh -c \"$2\"\n");
  ScopedEnv s("SHELL", shell.string());
  EXPECT_EQ(tv4::shell_path::capture_login_path(), "/opt/homebrew/bin:/usr/bin");
  EXPECT_EQ(tv4::test::read_file(shell.string() + ".args"),
            "-ilc\nprintf '__TV4_PATH_BEGIN__%s__TV4_PATH_END__' \"$PATH\"\ndumb\n");
}

TEST_F(LoginShell, NoResultWithoutAMarkerPair) {
  struct Case {
    std::string name, body;
  } cases[] = {
      {"no markers", "echo /usr/bin\n"},
      {"begin marker only", "printf '__TV4_PATH_BEGIN__/usr/bin'\n"},
      {"empty value", "printf '__TV4_PATH_BEGIN____TV4_PATH_END__'\n"},
      {"failing shell", "echo '__TV4_PATH_BEGIN__'; exit 1\n"},
  };
  for (const auto& c : cases) {
    write_script(shell, c.body);
    ScopedEnv s("SHELL", shell.string());
    EXPECT_EQ(tv4::shell_path::capture_login_path(), std::nullopt) << c.name;
  }
  // Markers count whatever the exit code.
  write_script(shell, "printf '__TV4_PATH_BEGIN__/a:/b__TV4_PATH_END__ trailing'; exit 7\n");
  ScopedEnv s("SHELL", shell.string());
  EXPECT_EQ(tv4::shell_path::capture_login_path(), "/a:/b");
}

TEST_F(LoginShell, HangingShellGivesUpAfterThreeSeconds) {
  write_script(shell, "sleep 20\n");
  ScopedEnv s("SHELL", shell.string());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tv4::shell_path::capture_login_path(), std::nullopt);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 8.0);
}

TEST_F(LoginShell, EmptyShellVariableMeansZsh) {
  if (fs::exists("/bin/zsh")) GTEST_SKIP() << "a real zsh would answer";
  ScopedEnv s("SHELL", "");
  EXPECT_EQ(tv4::shell_path::capture_login_path(), std::nullopt);
}

TEST_F(LoginShell, ApplySetsTheMergedProcessPath) {
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  write_script(shell, "PATH=/opt/homebrew/bin:/usr/bin; exec /bin/sh -c \"$2\"\n");
  {
    ScopedEnv s("SHELL", shell.string()), h("HOME", home.string()), p("PATH", "/usr/bin:/bin");
    tv4::shell_path::apply_login_path();
    EXPECT_EQ(std::string(std::getenv("PATH")),
              "/usr/bin:/bin:/opt/homebrew/bin:" + joined(tv4::shell_path::user_bin_dirs(home)) +
                  ":/usr/local/bin:/opt/local/bin");
  }
  {
    // A shell that cannot run still gets the user and well-known directories added.
    ScopedEnv s("SHELL", (tmp / "missing-shell").string()), h("HOME", home.string()), p("PATH", "/usr/bin");
    tv4::shell_path::apply_login_path();
    EXPECT_EQ(std::string(std::getenv("PATH")), "/usr/bin:" + joined(tv4::shell_path::user_bin_dirs(home)) +
                                                    ":/opt/homebrew/bin:/usr/local/bin:/opt/local/bin");
  }
}

TEST(FindNodeBinary, SkipsUnusableCandidatesAndHonoursTheMinimum) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::create_directories(home);
  fs::create_directories(tmp / "dir-named-node" / "node");
  fs::create_directories(tmp / "broken");
  fs::create_symlink(tmp / "nowhere", tmp / "broken" / "node");
  write_script(tmp / "fails" / "node", "exit 1\n");
  write_script(tmp / "garbage" / "node", "echo 'not a version'\n");
  write_script(tmp / "relative" / "node", "echo v99.0.0\n");
  write_script(tmp / "old" / "node", "echo; echo '  v20.1.0  '\n");
  write_script(tmp / "new" / "node", "echo v22.16.0\n");

  const std::string path =
      joined({(tmp / "dir-named-node").string(), (tmp / "broken").string(), (tmp / "fails").string(),
              (tmp / "garbage").string(), "relative", (tmp / "old").string(), (tmp / "new").string()});
  const fs::path old_cwd = fs::current_path();
  fs::current_path(tmp.path());
  ScopedEnv p("PATH", path), h("HOME", home.string());
  const auto any = tv4::shell_path::find_node_binary(std::nullopt);
  const auto min = tv4::shell_path::find_node_binary("22.16.0");
  const auto none = tv4::shell_path::find_node_binary("999.0.0");
  fs::current_path(old_cwd);

  ASSERT_TRUE(any);
  EXPECT_EQ(any->path, tmp / "old" / "node");
  EXPECT_EQ(any->version, "v20.1.0");
  EXPECT_EQ(any->source, tv4::npm_install::NodeSource::System);
  ASSERT_TRUE(min);
  EXPECT_EQ(min->path, tmp / "new" / "node");
  EXPECT_EQ(min->version, "v22.16.0");
  EXPECT_EQ(none, std::nullopt);
}

TEST(FindNodeBinary, UserDirectoriesFollowPath) {
  TempDir tmp;
  write_script(tmp / ".volta" / "bin" / "node", "echo v21.0.0\n");
  ScopedEnv p("PATH", (tmp / "empty").string()), h("HOME", tmp.path().string());
  const auto found = tv4::shell_path::find_node_binary("21");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, tmp / ".volta" / "bin" / "node");
}

}  // namespace
