// The agent command runner: argument vectors without a shell, the deadline,
// the watched install and the read-back of a setting's old value.
#include "agent/tools/command.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/contract/error_value.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv4::agent::tools::exec::OldValue;

// The body goes below a shebang line, and the file gets owner execute permission, without which it
// could not be started directly. Missing parent folders are created first, so callers can pass
// nested paths such as "bin/npm".
fs::path write_script(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  tv4::test::write_file(path, "#!/bin/sh\n" + std::string(body));
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(AgentErrorValue, SerialisesCodeKindMessage) {
  // The exact text can be compared because the JSON library keeps object keys sorted: code, kind,
  // message.
  EXPECT_EQ(tv4::agent::contract::error_value("timeout", "the tool did not finish within 15 seconds").dump(),
            R"({"code":"timeout","kind":"error","message":"the tool did not finish within 15 seconds"})");
  EXPECT_EQ(tv4::agent::contract::bad_args("path: an absolute path is required")["code"], "bad_args");
}

TEST(AgentCommand, ArgumentsReachTheChildUnchangedInItsFolder) {
  tv4::test::TempDir dir;
  // The folder name has a space, so the program path is tested as well as the arguments. The
  // script prints each argument in brackets on its own line, which makes splitting, trimming or a
  // lost empty argument visible.
  const fs::path program = write_script(dir / "bin dir/fake",
                                        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\npwd\n"
                                        "printf 'env=%s\\n' \"$NoDefaultCurrentDirectoryInExePath\"\n");
  // A shell would change each of these: it would split the first, strip the quotes, expand $HOME,
  // treat ; and | as operators and drop the unquoted empty string.
  const std::vector<std::string> args = {"two words", "it's \"quoted\"", "$HOME", "a;b|c", ""};
  const auto cmd = tv4::agent::tools::exec::build_command(program, args);
  EXPECT_EQ(cmd.cwd, program.parent_path());
  // On Windows this variable keeps the current folder out of the search for executables, which
  // matters because the child runs in the program's own folder. The script echoes it to show that
  // it reaches the child.
  EXPECT_EQ(cmd.env.at("NoDefaultCurrentDirectoryInExePath"), "1");
  auto out = tv4::agent::tools::exec::run_captured(cmd, 10s, false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  // The folder is compared in canonical form because the temp path may go through a link that the
  // child's working directory has resolved.
  EXPECT_EQ(out->stdout_text, "[two words]\n[it's \"quoted\"]\n[$HOME]\n[a;b|c]\n[]\n" +
                                  fs::canonical(program.parent_path()).string() + "\nenv=1\n");
  // A bare program name keeps the application's folder.
  EXPECT_FALSE(tv4::agent::tools::exec::build_command("sh", {}).cwd);
  EXPECT_EQ(tv4::agent::tools::exec::set_command_cwd(cmd, dir.path()).cwd, dir.path());
}

// A process counts as gone when its stat file cannot be opened or its state is Z, a zombie that
// has ended but has not been reaped. The state follows the last ')', since the process name in
// parentheses may hold spaces or brackets itself. In "42 (sleep) Z" the bracket is at index 9 and
// the state at 11. An empty line gives false.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The script starts a second process, so stopping the direct child is not enough: the background
// sleep must end too.
TEST(AgentCommand, TimedOutRunLeavesNoChildBehind) {
  tv4::test::TempDir dir;
  const fs::path pid_file = dir / "pid";
  // The pid is written before "started" is printed, so the later check for that output also shows
  // that the pid file was filled in. Both sleeps last 300 seconds, far longer than any wait in
  // this test.
  const fs::path program = write_script(
      dir / "slow", "sleep 300 &\necho $! > '" + pid_file.string() + "'\necho started\nsleep 300\n");
  const auto started = std::chrono::steady_clock::now();
  auto out =
      tv4::agent::tools::exec::run_captured(tv4::agent::tools::exec::build_command(program, {}), 1s, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), tv4::runtime::RuntimeError::Kind::TimedOut);
  // The error carries the limit that was hit, in milliseconds, and the output collected before the
  // stop.
  EXPECT_EQ(out.error().millis(), 1000u);
  EXPECT_EQ(out.error().stdout_text(), "started\n");
  // The bound is generous for a slow machine, yet far below 300 s, so a run that waited for the
  // sleeping processes would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const pid_t grandchild = std::stoi(tv4::test::read_file(pid_file));
  // The grandchild may take a moment to disappear after the run returns, hence the polling every
  // 20 ms. Giving up after 20 s means the sleep cannot pass the test by ending naturally.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_gone(grandchild) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(process_gone(grandchild));
}

// The install limits scaled down: 6 s overall, 2 s without progress.
const tv4::agent::tools::exec::InstallLimits kScaled{6000ms, 2000ms, 100ms, 200ms};

// The child prints nothing and writes nothing, so the 2 s progress limit ends it well before the
// overall 6 s. The error's kind and its 2000 ms tell which of the two limits fired.
TEST(AgentCommand, WatchedInstallStopsASilentChildForNoProgress) {
  tv4::test::TempDir dir;
  // The watched cache is pointed at an empty temp folder. Otherwise an npm running elsewhere on
  // the machine could write to the real cache and count as progress.
  tv4::test::ScopedEnv cache("npm_config_cache", (dir / "cache").string());
  fs::create_directories(dir / "cache");
  const fs::path npm = write_script(dir / "bin/npm", "sleep 60\n");
  auto out = tv4::agent::tools::exec::run_captured(tv4::agent::tools::exec::build_command(npm, {"install"}),
                                                   1s, true, kScaled);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), tv4::runtime::RuntimeError::Kind::NoProgress);
  EXPECT_EQ(out.error().millis(), 2000u);
}

TEST(AgentCommand, WatchedInstallStopsAChattyChildAtTheOverallLimit) {
  tv4::test::TempDir dir;
  tv4::test::ScopedEnv cache("npm_config_cache", (dir / "cache").string());
  // A line every 0.1 s keeps restarting the 2 s progress limit, and the loop never ends, so the
  // overall limit is the one left to stop it.
  const fs::path npm = write_script(dir / "bin/npm", "while :; do echo fetching; sleep 0.1; done\n");
  // The caller's timeout (1 s) is ignored by a watched run.
  auto out = tv4::agent::tools::exec::run_captured(tv4::agent::tools::exec::build_command(npm, {}), 1s, true,
                                                   kScaled);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), tv4::runtime::RuntimeError::Kind::TimedOut);
  EXPECT_EQ(out.error().millis(), 6000u);
  EXPECT_NE(out.error().stdout_text().find("fetching\n"), std::string::npos);
}

// Ten writes 0.25 s apart take about 2.5 s without any output, longer than the 2 s progress limit
// but within the overall 6 s. The run can succeed only if the new files in the cache count as
// progress.
TEST(AgentCommand, WritesInTheWatchedNpmCacheCountAsProgress) {
  tv4::test::TempDir dir;
  const fs::path cache_dir = dir / "cache";
  fs::create_directories(cache_dir);
  tv4::test::ScopedEnv cache("npm_config_cache", cache_dir.string());
  EXPECT_EQ(tv4::agent::tools::exec::install_watch_dirs("/usr/bin/npm"), std::vector<fs::path>{cache_dir});
  // The single quote closes just before $i, so the shell expands the counter while the folder path
  // stays quoted. The loop creates part0 to part9.
  const fs::path npm =
      write_script(dir / "bin/npm", "i=0\nwhile [ $i -lt 10 ]; do echo x >> '" + cache_dir.string() +
                                        "/part'$i; i=$((i+1)); sleep 0.25; done\necho done\n");
  auto out = tv4::agent::tools::exec::run_captured(tv4::agent::tools::exec::build_command(npm, {}), 1s, true,
                                                   kScaled);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stdout_text, "done\n");
}

// An empty lower-case variable counts as unset and gives way to the upper-case one. With neither
// available, the folder is .npm in the home. A program such as git gets no watched folders.
TEST(AgentCommand, NpmCacheFolderFollowsTheVariables) {
  tv4::test::ScopedEnv lower("npm_config_cache", "");
  tv4::test::ScopedEnv upper("NPM_CONFIG_CACHE", "/tmp/upper-cache");
  EXPECT_EQ(tv4::agent::tools::exec::npm_cache_dir(), fs::path("/tmp/upper-cache"));
  tv4::test::ScopedEnv none("NPM_CONFIG_CACHE", std::nullopt);
  tv4::test::ScopedEnv home("HOME", "/home/ada");
  EXPECT_EQ(tv4::agent::tools::exec::npm_cache_dir(), fs::path("/home/ada/.npm"));
  EXPECT_TRUE(tv4::agent::tools::exec::install_watch_dirs("/usr/bin/git").empty());
}

// Exit codes mean different things per tool. For npm, exit 0 with nothing or "undefined" is unset
// and exit 1 is unreadable. For git, exit 1 without output is unset. For pip, the error text
// decides. Several lines, an unknown tool or a failed run are unreadable, so a doubtful answer is
// not mistaken for a missing setting.
TEST(AgentCommand, ReadOldValueByKind) {
  using K = OldValue::Kind;
  struct Case {
    const char* kind;
    int exit_code;
    const char* out;
    const char* err;
    bool fails;
    OldValue want;
  };
  // Just the line ending is removed from a value: "true\r\n" becomes "true", but " spaced \n"
  // keeps both of its spaces.
  const std::vector<Case> cases = {
      {"npm", 0, "undefined\n", "", false, {K::Unset, ""}},
      {"npm", 0, "", "", false, {K::Unset, ""}},
      {"npm", 0, "true\r\n", "", false, {K::Value, "true"}},
      {"npm", 0, " spaced \n", "", false, {K::Value, " spaced "}},
      {"npm", 1, "", "", false, {K::Unreadable, ""}},
      {"git", 1, "", "", false, {K::Unset, ""}},
      {"git", 1, "x\n", "", false, {K::Unreadable, ""}},
      {"git", 0, "main\n", "", false, {K::Value, "main"}},
      {"pip", 1, "", "ERROR: No such key - global.index-url", false, {K::Unset, ""}},
      {"pip", 1, "", "ERROR: something else", false, {K::Unreadable, ""}},
      {"git", 0, "one\ntwo\n", "", false, {K::Unreadable, ""}},
      {"brew", 0, "", "", false, {K::Unreadable, ""}},
      {"npm", 0, "", "", true, {K::Unreadable, ""}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen_args;
    // The fake runner starts no process. It records the arguments, so the test can see that they
    // are passed on unchanged, and checks that a read is not run as a watched install.
    tv4::agent::tools::exec::CommandRunner runner = [&](const tv4::agent::tools::exec::CommandSpec& cmd,
                                                        std::chrono::nanoseconds,
                                                        bool watch) -> tv4::agent::tools::exec::RunResult {
      EXPECT_FALSE(watch);
      seen_args = cmd.args;
      // In this case the runner fails before there is any output, so the row's exit code of 0
      // plays no part.
      if (c.fails) return std::unexpected(tv4::runtime::RuntimeError::timed_out(30000));
      return tv4::agent::tools::exec::CommandOutput{c.out, c.err, 1, c.exit_code};
    };
    const auto got = tv4::agent::tools::exec::read_old_value("/usr/bin/tool", c.kind,
                                                             {"config", "get", "registry"}, 30s, runner);
    EXPECT_EQ(got, c.want) << c.kind << " " << c.exit_code << " [" << c.out << "]";
    EXPECT_EQ(seen_args, (std::vector<std::string>{"config", "get", "registry"}));
  }
}

// The first argument is the permission to change things and the second the switch's text. The
// switch can withdraw the permission but cannot grant it.
TEST(AgentCommand, SandboxSwitch) {
  using tv4::agent::tools::sandbox_allows_changes;
  for (const char* on : {"1", "true", "TRUE", "Yes", "yes"})
    EXPECT_FALSE(sandbox_allows_changes(true, on)) << on;
  // The text must match as a whole, so " 1" with its leading space does not turn the sandbox on,
  // and neither does "on".
  for (const char* other : {" 1", "on", "", "0", "no"}) {
    EXPECT_TRUE(sandbox_allows_changes(true, other)) << other;
    EXPECT_FALSE(sandbox_allows_changes(false, other)) << other;
  }
  EXPECT_TRUE(sandbox_allows_changes(true, std::nullopt));
  // The variable is read on each call, so setting it later in the same process changes the next
  // answer.
  tv4::test::ScopedEnv unset("TV4_SANDBOX_MODE", std::nullopt);
  EXPECT_TRUE(tv4::agent::tools::sandbox_env_allows_changes(true));
  tv4::test::ScopedEnv set("TV4_SANDBOX_MODE", "Yes");
  EXPECT_FALSE(tv4::agent::tools::sandbox_env_allows_changes(true));
}

}  // namespace
