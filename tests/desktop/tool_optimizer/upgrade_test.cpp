#include "tool_optimizer/upgrade.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "blueprints/npm_cache.hpp"
#include "desktop/tool_optimizer/fixture.hpp"

namespace tv4::tool_optimizer {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Fake programs see the real system directories after their own.
constexpr std::string_view kShellPath = "PATH=\"$PATH:/usr/bin:/bin\"\n";

struct Recorder {
  std::vector<ProgressEvent> events;
  ProgressFn fn() {
    return [this](ProgressEvent e) { events.push_back(std::move(e)); };
  }
  std::vector<std::string> lines(std::string_view level) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == ProgressEvent::Kind::Log && e.second == level) out.push_back(e.first);
    return out;
  }
  std::vector<std::string> all_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.kind == ProgressEvent::Kind::Log) out.push_back(e.second + " " + e.first);
    return out;
  }
};

std::vector<std::string> starting_with(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for a reaper that is not us has gone as well.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
}

struct Runner : ::testing::Test {
  test::FakeMachine m;
  Recorder rec;
  fs::path script(std::string_view body) {
    return m.add_program("cmd", std::string(kShellPath) + std::string(body));
  }
  WatchedRun run(std::string_view body, const WatchLimits& limits, const runtime::ActivityWatch& watch = {}) {
    const auto program = script(body);
    return run_watched(program, {}, watch, limits, rec.fn());
  }
};

constexpr WatchLimits kQuick{kNoLimit, milliseconds{20'000}, milliseconds{100}, milliseconds{300}};

TEST_F(Runner, ForwardsTheFirstEightNonBlankLinesWithCredentialsMasked) {
  const WatchedRun r =
      run("echo '  '\n"
          "echo 'GET https://bob:s3cret@registry.example.com/pkg 200'\n"
          "for i in 2 3 4; do echo \"line $i\"; echo; done\n"
          "sleep 0.3; printf 'err 5\\r\\n' >&2; sleep 0.3\n"
          "for i in 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do echo \"line $i\"; done\n",
          kQuick);
  ASSERT_EQ(r.kind, WatchedRun::Kind::Finished);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(rec.lines("info"),
            (std::vector<std::string>{"GET https://***@registry.example.com/pkg 200", "line 2", "line 3",
                                      "line 4", "err 5", "line 6", "line 7", "line 8"}));
}

TEST_F(Runner, ReportsProgressAtSampleTimesWithTheFixedTexts) {
  // Report interval: an eighth of the 16 s overall limit.
  const WatchLimits steady{kNoLimit, milliseconds{16'000}, milliseconds{100}, milliseconds{300}};
  const WatchedRun r = run("i=0; while [ $i -lt 45 ]; do echo tick; sleep 0.1; i=$((i+1)); done\n", steady);
  ASSERT_EQ(r.kind, WatchedRun::Kind::Finished);
  // About 4.5 s of steady output: reports at the first samples at or after 2 s
  // and 4 s (a slow machine may reach a third at 6 s).
  auto progress = starting_with(rec.lines("info"), "still running");
  if (progress.size() == 3 && progress[2] == "still running (6s)") progress.pop_back();
  EXPECT_EQ(progress, (std::vector<std::string>{"still running (2s)", "still running (4s)"}));

  rec.events.clear();
  const WatchedRun silent = run("sleep 2.5\n", steady);
  ASSERT_EQ(silent.kind, WatchedRun::Kind::Finished);
  EXPECT_EQ(rec.lines("info"),
            (std::vector<std::string>{"no activity for 2s, still waiting… (2s so far, stopped after 16s)"}));

  rec.events.clear();
  WatchLimits idle_watched = steady;
  idle_watched.no_activity = milliseconds{12'000};
  const WatchedRun quiet = run("sleep 2.5\n", idle_watched);
  ASSERT_EQ(quiet.kind, WatchedRun::Kind::Finished);
  EXPECT_EQ(rec.lines("info"), (std::vector<std::string>{"still running (2s), no activity for 2s"}));
}

TEST_F(Runner, StopsASilentCommandButNotOneWhoseCacheKeepsChanging) {
  const WatchLimits uv{milliseconds{1'000}, milliseconds{20'000}, milliseconds{100}, milliseconds{300}};
  const fs::path cache = m.root / "uv-cache";
  fs::create_directories(cache);
  runtime::ActivityWatch watch;
  watch.fresh.push_back(cache);

  const auto t0 = Clock::now();
  const WatchedRun silent = run("sleep 30\n", uv, watch);
  ASSERT_EQ(silent.kind, WatchedRun::Kind::Stopped);
  EXPECT_EQ(silent.reason, WatchedRun::StopReason::NoActivity);
  EXPECT_EQ(silent.limit_ms, 1'000u);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(describe_run_failure("`uv tool upgrade`", silent),
            "`uv tool upgrade` was stopped: no output or download activity for 1s");

  const WatchedRun busy = run("i=0; while [ $i -lt 12 ]; do echo x >> '" + (cache / "blob").string() +
                                  "'; sleep 0.25; i=$((i+1)); done\n",
                              uv, watch);
  ASSERT_EQ(busy.kind, WatchedRun::Kind::Finished);
  EXPECT_EQ(busy.exit_code, 0);
}

TEST_F(Runner, KillsAGrandchildThatIgnoresSigtermAfterTheGrace) {
  const fs::path pidfile = m.root / "grandchild.pid";
  const WatchLimits limits{kNoLimit, milliseconds{800}, milliseconds{100}, milliseconds{600}};
  const auto t0 = Clock::now();
  const WatchedRun r = run(
      "sh -c 'trap \"\" TERM; echo $$ > " + pidfile.string() + "; while true; do sleep 0.1; done' &\nwait\n",
      limits);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(r.kind, WatchedRun::Kind::Stopped);
  EXPECT_EQ(r.reason, WatchedRun::StopReason::OverallLimit);
  EXPECT_GE(took, milliseconds{800 + 500});
  std::ifstream in(pidfile);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  for (int i = 0; i < 50 && !process_gone(pid); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(process_gone(pid));
}

TEST(RunFailureText, EachResultKind) {
  struct Case {
    WatchedRun run;
    const char* text;
  };
  WatchedRun overall{WatchedRun::Kind::Stopped, 0, WatchedRun::StopReason::OverallLimit, 900'000, {}};
  WatchedRun idle{WatchedRun::Kind::Stopped, 0, WatchedRun::StopReason::NoActivity, 125'000, {}};
  WatchedRun failed{WatchedRun::Kind::Failed, 0, {}, 0, "cannot reach https://u:tok@mirror.example.net/"};
  WatchedRun exit{WatchedRun::Kind::Finished, 3, {}, 0, {}};
  for (const Case& c : {Case{overall, "npm was stopped: not finished after 15m 00s"},
                        Case{idle, "npm was stopped: no output or download activity for 2m 05s"},
                        Case{failed, "npm invocation failed: cannot reach https://***@mirror.example.net/"},
                        Case{exit, "npm exited with code 3"}})
    EXPECT_EQ(describe_run_failure("npm", c.run), c.text);
}

TEST(CredentialMask, OnlyUserinfoIsHidden) {
  EXPECT_EQ(mask_url_credentials("fetch http://a:b@h.example/x and //c@d.example"),
            "fetch http://***@h.example/x and //***@d.example");
  EXPECT_EQ(mask_url_credentials("mail me at dev@example.com"), "mail me at dev@example.com");
}

TEST(ToolDirectories, NodeModulesLayouts) {
  test::FakeMachine m;
  const fs::path pkg = m.root / "lib/node_modules/@openai/codex/bin";
  fs::create_directories(pkg);
  const fs::path real = pkg / "codex.js";
  test::write_file(real, "");
  fs::create_directories(m.root / "bin2");
  fs::create_symlink(real, m.root / "bin2/codex");
  const fs::path canon = fs::canonical(m.root.path());
  EXPECT_EQ(install_dir_of(m.root / "bin2/codex"), canon / "lib/node_modules/@openai");
  EXPECT_EQ(npm_root_of(m.root / "bin2/codex"), canon / "lib/node_modules");

  const fs::path plain = m.add_program(m.root / "opt/tool/bin", "tool", "");
  EXPECT_EQ(install_dir_of(plain), m.root / "opt/tool");
  EXPECT_EQ(npm_root_of(plain), std::nullopt);
  fs::create_directories(m.root / "opt/tool/bin/node_modules");
  EXPECT_EQ(install_dir_of(plain), m.root / "opt/tool/bin/node_modules");
  EXPECT_EQ(npm_root_of(plain), m.root / "opt/tool/bin/node_modules");
  EXPECT_EQ(install_dir_of(std::nullopt), std::nullopt);
}

// A machine with fake npm, uv and tool programs whose answers the test sets.
struct Upgrade : ::testing::Test {
  test::FakeMachine m;
  Recorder rec;
  std::vector<std::string> details;
  fs::path global = m.root / "global/lib/node_modules";
  fs::path cache = m.root / "npm-cache";
  fs::path listing = m.root / "listing.json";
  UpgradeLimits limits{
      WatchLimits{kNoLimit, milliseconds{1'500}, milliseconds{100}, milliseconds{300}},
      WatchLimits{milliseconds{1'000}, milliseconds{20'000}, milliseconds{100}, milliseconds{300}}};

  Upgrade() {
    fs::create_directories(global);
    fs::create_directories(cache);
    blueprints::invalidate_npm_global_cache();
  }
  ~Upgrade() override { blueprints::invalidate_npm_global_cache(); }

  void npm(std::string_view install) {
    m.add_program("npm", std::string(kShellPath) + "case \"$1\" in\n  root) echo '" + global.string() +
                             "';;\n  config) echo '" + cache.string() + "';;\n  ls) cat '" +
                             listing.string() + "';;\n  install) " + std::string(install) + ";;\nesac\n");
  }
  void tool(std::string_view name, std::string_view version, std::string_view update = "exit 0") {
    m.add_program(name, std::string(kShellPath) + "if [ \"$1\" = --version ]; then echo '" +
                            std::string(version) + "'; exit 0; fi\n" + std::string(update) + "\n");
  }
  bool upgrade(std::string_view id, std::string_view lang = "en") {
    return upgrade_one_tool(*find_tool(id), m.home, lang, details, rec.fn(), limits);
  }
};

TEST_F(Upgrade, ClaudeUpdaterFailingFallsBackToNpm) {
  tool("claude", "2.0.1 (Claude Code)", "echo 'update failed' >&2; exit 1");
  npm("echo 'added 1 package'");
  EXPECT_TRUE(upgrade("claude-code"));
  EXPECT_EQ(rec.all_lines(), (std::vector<std::string>{
                                 "cmd $ " + (m.bin / "claude").string() + " update", "info update failed",
                                 "warn `claude update` exited with code 1",
                                 "cmd $ npm install -g @anthropic-ai/claude-code@latest",
                                 "info added 1 package", "ok @anthropic-ai/claude-code@latest installed"}));
  EXPECT_EQ(details, (std::vector<std::string>{"Claude Code upgrade: 2.0.1 -> 2.0.1"}));
}

TEST_F(Upgrade, NpmFailuresGiveTheirMessagesAndOnlyAStopRestores) {
  // The installed package the backup records.
  fs::create_directories(global / "@google/gemini-cli");
  test::write_file(global / "@google/gemini-cli/package.json",
                   R"({"name":"@google/gemini-cli","version":"0.1.0"})");
  tool("gemini", "0.1.0");

  npm("echo 'npm error 404 https://ci:npm_tok@registry.example.com/x' >&2; exit 3");
  EXPECT_FALSE(upgrade("gemini-cli"));
  EXPECT_EQ(details, (std::vector<std::string>{"Gemini CLI: npm exited with code 3"}));
  EXPECT_EQ(rec.lines("info"),
            (std::vector<std::string>{"npm error 404 https://***@registry.example.com/x"}));

  details.clear();
  rec.events.clear();
  npm("sleep 30");
  EXPECT_FALSE(upgrade("gemini-cli"));
  ASSERT_EQ(details.size(), 1u);
  const auto warns = rec.lines("warn");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(details[0], "Gemini CLI: npm was stopped: not finished after 1s; " + warns[0]);
  EXPECT_TRUE(warns[0].starts_with("upgrade stopped")) << warns[0];
  EXPECT_EQ(warns[1], details[0]);
  EXPECT_TRUE(fs::exists(global / "@google/gemini-cli/package.json"));
}

TEST_F(Upgrade, OpencodePackageFollowsTheGlobalListing) {
  struct Case {
    const char* listing;
    const char* version;
    const char* target;  // nullptr: skipped with the OpenCode text
  };
  npm("echo \"installing $3\"");
  for (const Case& c : {
           Case{R"({"dependencies":{"opencode-ai":{},"@opencode/cli":{}}})", "1.4.2", "opencode-ai@latest"},
           Case{R"({"dependencies":{"opencode-ai":{},"@opencode/cli":{}}})", "2.0.0", "@opencode/cli@latest"},
           Case{R"({"dependencies":{"@opencode/cli":{}}})", "1.0.0", "@opencode/cli@latest"},
           Case{R"({"dependencies":{"left-pad":{}}})", "1.0.0", nullptr},
           Case{"not json", "1.0.0", nullptr},
       }) {
    SCOPED_TRACE(std::string(c.listing) + " " + c.version);
    test::write_file(listing, c.listing);
    tool("opencode", c.version);
    details.clear();
    rec.events.clear();
    const bool upgraded = upgrade("opencode");
    if (c.target != nullptr) {
      EXPECT_TRUE(upgraded);
      EXPECT_EQ(rec.lines("info"), (std::vector<std::string>{std::string("installing ") + c.target}));
    } else {
      EXPECT_FALSE(upgraded);
      EXPECT_EQ(details,
                (std::vector<std::string>{
                    "OpenCode: OpenCode was installed another way than npm (or Tolvane could not tell); "
                    "update it the same way you installed it."}));
    }
  }
}

TEST_F(Upgrade, ListingIsReusedUntilEmptied) {
  npm("exit 0");
  test::write_file(listing, R"({"dependencies":{"opencode-ai":{}}})");
  EXPECT_EQ(opencode_npm_package(std::nullopt), kOpencodeAi);
  test::write_file(listing, R"({"dependencies":{"@opencode/cli":{}}})");
  EXPECT_EQ(opencode_npm_package(std::nullopt), kOpencodeAi);
  blueprints::invalidate_npm_global_cache();
  EXPECT_EQ(opencode_npm_package(std::nullopt), kOpencodeCli);
}

TEST_F(Upgrade, FootprintOnlyAndUvRoutes) {
  m.put(".codex/config.toml", "");
  for (auto [lang, note] : {std::pair{"en", "program not found, only the config is tuned"},
                            std::pair{"ja", "プログラムが見つからないため、設定だけ調整します"}}) {
    details.clear();
    EXPECT_FALSE(upgrade("codex-cli", lang));
    EXPECT_EQ(details, (std::vector<std::string>{std::string("Codex CLI / Desktop: ") + note}));
  }

  tool("aider", "aider 0.80.0");
  const fs::path uv_cache = m.root / "uv-cache";
  fs::create_directories(uv_cache);
  m.add_program("uv", std::string(kShellPath) + "case \"$1\" in\n  cache) echo '" + uv_cache.string() +
                          "';;\n  tool) sleep 30;;\nesac\n");
  details.clear();
  rec.events.clear();
  EXPECT_FALSE(upgrade("aider"));
  EXPECT_EQ(rec.lines("warn"),
            (std::vector<std::string>{
                "`uv tool upgrade` was stopped: no output or download activity for 1s",
                "Aider: uv/pip tool upgrade skipped (not installed via uv); applied config unlock"}));

  m.add_program("uv", std::string(kShellPath) + "case \"$1\" in\n  tool) echo \"Updated $3\";;\nesac\n");
  details.clear();
  rec.events.clear();
  EXPECT_TRUE(upgrade("aider"));
  EXPECT_EQ(rec.all_lines(),
            (std::vector<std::string>{"cmd $ uv tool upgrade aider-chat", "info Updated aider-chat"}));
  EXPECT_EQ(details, (std::vector<std::string>{"Aider upgrade: 0.80.0 -> 0.80.0"}));
}

}  // namespace
}  // namespace tv4::tool_optimizer
