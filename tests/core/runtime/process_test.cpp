/*
 * Runs real shell scripts to check how child processes are started, watched, stopped and cleaned
 * up. run_with_timeout applies one limit; run_watched adds an idle limit that output or a change
 * in the watched folders resets, and reports lines and samples while it runs; spawn_command hands
 * out the process itself. A run stopped by a limit still returns the output read so far, inside
 * its error. Scripts print their pids so that pids_in and gone can tell whether they really ended.
 */
#include "runtime/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tv4::runtime::ActivityWatch;
using tv4::runtime::CommandSpec;
using tv4::runtime::RunLimits;
using tv4::runtime::RuntimeError;
using tv4::test::ScopedEnv;
using tv4::test::TempDir;
using Clock = std::chrono::steady_clock;

CommandSpec sh(const std::string& script) { return std::move(CommandSpec("/bin/sh").arg("-c").arg(script)); }

// A process is gone when /proc no longer lists it or it is a zombie nobody
// reaps (the container's init may not).
bool gone(pid_t pid) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return true;
    // The program name stands in parentheses and may itself hold blanks or ')', so the last ')' is
    // used. In "123 (sh) Z 1" the state letter sits two places after it.
    const auto paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() &&
        (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(line)));
    }
    // npos + 1 wraps to 0, which would start the loop from the beginning for ever.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The order is idle, overall, sample, grace. All four have the same type, so swapped arguments
// would compile unnoticed.
RunLimits limits(std::chrono::milliseconds idle, std::chrono::milliseconds overall,
                 std::chrono::milliseconds sample, std::chrono::milliseconds grace) {
  return RunLimits{idle, overall, sample, grace};
}

TEST(RunWithTimeout, ReturnsExitCodesAndOutputWithoutJudgingThem) {
  // A shell ended by a signal has exit code -1, which keeps it apart from a real exit 255. In the
  // last row printf emits the byte 0xFF, which is never valid UTF-8 and comes back as U+FFFD, EF
  // BF BD. The literal is split before b because b would otherwise count as a further hex digit.
  struct Case {
    std::string script;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"exit 0", 0, "", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", -1, "", ""},
      {"kill -KILL $$", -1, "", ""},
      // Invalid UTF-8 is replaced, never an error.
      {"printf 'a\\377b'", 0,
       "a\xEF\xBF\xBD"
       "b",
       ""},
  };
  for (const auto& c : cases) {
    auto r = tv4::runtime::run_with_timeout(sh(c.script), 10s);
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(r->exit_code, c.code) << c.script;
    EXPECT_EQ(r->stdout_text, c.out) << c.script;
    EXPECT_EQ(r->stderr_text, c.err) << c.script;
  }
}

TEST(RunWithTimeout, QuickChildDoesNotPayTheDrainOrThePoll) {
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    auto r = tv4::runtime::run_with_timeout(CommandSpec("/bin/true"), 10s);
    ASSERT_TRUE(r);
    EXPECT_LT(r->elapsed_ms, 400u);
  }
  // 20 runs that paid the 500 ms drain would take 10 s.
  EXPECT_LT(seconds_since(start), 6.0);
}

TEST(RunWithTimeout, LimitKillsTheWholeGroup) {
  const auto start = Clock::now();
  // $! is the pid of the background sleep and $$ that of the shell, so the pids read back are
  // grandchild first, child second. Both sleeps last longer than the 8 s bound, so the run cannot
  // pass by waiting for them.
  auto r = tv4::runtime::run_with_timeout(sh("sleep 10 & echo $!; echo $$; sleep 10"), 3s);
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::TimedOut);
  EXPECT_EQ(r.error().millis(), 3000u);
  EXPECT_EQ(r.error().message(), "process timed out after 3000ms");
  EXPECT_GE(took, 2.9);
  EXPECT_LT(took, 8.0);
  const auto pids = pids_in(r.error().stdout_text());
  ASSERT_EQ(pids.size(), 2u) << r.error().stdout_text();
  EXPECT_TRUE(gone(pids[0])) << "grandchild still running";
  EXPECT_TRUE(gone(pids[1])) << "child still running";
}

TEST(RunWithTimeout, BackgroundProcessHoldingStdoutDoesNotHangTheRun) {
  {
    // Pipe mode: the drain after the exit ends at the drain deadline.
    const auto start = Clock::now();
    // The shell exits at once, but the sleep holds the write end of the pipe, so end of file does
    // not come. The run waits until its 1500 ms are over and must still succeed, because the child
    // had ended by itself.
    auto r = tv4::runtime::run_with_timeout(sh("sleep 30 & echo $!"), 1500ms);
    const double took = seconds_since(start);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_GE(took, 1.4);
    EXPECT_LT(took, 6.0);
    for (pid_t p : pids_in(r->stdout_text)) ::kill(p, SIGKILL);
  }
  {
    // Capture files: the readers stop after the exit and one empty read.
    CommandSpec cmd = sh("sleep 30 & echo $!; echo done");
    cmd.capture_to_files = true;
    const auto start = Clock::now();
    auto r = tv4::runtime::run_with_timeout(cmd, 10s);
    const double took = seconds_since(start);
    ASSERT_TRUE(r) << r.error();
    const auto pids = pids_in(r->stdout_text);
    EXPECT_NE(r->stdout_text.find("done\n"), std::string::npos);
    EXPECT_LT(took, 3.0);
    // pids[0] is used for kill below, so there must be one. Signal 0 sends nothing and only tells
    // whether the pid exists.
    ASSERT_EQ(pids.size(), 1u);
    // Capture mode leaves what the command started in the background running.
    EXPECT_EQ(::kill(pids[0], 0), 0);
    ::kill(pids[0], SIGKILL);
  }
}

TEST(SpawnCommand, EnvironmentAndSandboxPath) {
  TempDir tmp;
  const fs::path root = tmp / "sb";
  const std::string r = root.string();
  const std::string inherited = std::getenv("PATH") ? std::getenv("PATH") : "";
  // These folders are listed whether or not they exist: nothing below the root has been created
  // yet. Only runtimes/node/bin depends on the disk, as the second run shows, and it comes right
  // after shims.
  const std::string tail = ":" + r + "/runtimes/node:" + r + "/runtimes/uv:" + r +
                           "/runtimes/mingit/cmd:" + r + "/runtimes/mingit/bin:" + inherited;
  const std::string script = "printf '%s|%s|%s|%s' \"$PYTHONUTF8\" \"$PYTHONIOENCODING\" \"$LANG\" \"$PATH\"";

  auto without_bin = tv4::runtime::run_with_timeout(sh(script).set_sandbox_root(root), 10s);
  ASSERT_TRUE(without_bin);
  EXPECT_EQ(without_bin->stdout_text, "1|utf-8|C.UTF-8|" + r + "/shims" + tail);

  fs::create_directories(root / "runtimes" / "node" / "bin");
  auto with_bin = tv4::runtime::run_with_timeout(sh(script).set_sandbox_root(root), 10s);
  ASSERT_TRUE(with_bin);
  EXPECT_EQ(with_bin->stdout_text, "1|utf-8|C.UTF-8|" + r + "/shims:" + r + "/runtimes/node/bin" + tail);

  // The caller's variables come last and win, PATH included.
  auto overridden = tv4::runtime::run_with_timeout(
      sh(script).set_sandbox_root(root).set_env("PATH", "/usr/bin:/bin").set_env("LANG", "ru_RU.UTF-8"), 10s);
  ASSERT_TRUE(overridden);
  EXPECT_EQ(overridden->stdout_text, "1|utf-8|ru_RU.UTF-8|/usr/bin:/bin");

  // A root that cannot be written into PATH leaves the inherited value.
  const fs::path colon_root = tmp / "a:b";
  auto colon = tv4::runtime::run_with_timeout(sh(script).set_sandbox_root(colon_root), 10s);
  ASSERT_TRUE(colon);
  EXPECT_EQ(colon->stdout_text, "1|utf-8|C.UTF-8|" + inherited);

  // Without a sandbox root PATH is the application's own; standard input is empty.
  auto plain = tv4::runtime::run_with_timeout(sh("printf '%s' \"$PATH\"; cat; echo ."), 10s);
  // cat returns at once only because standard input is at its end; with an inherited terminal it
  // would wait until the limit.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->stdout_text, inherited + ".\n");
}

TEST(SpawnCommand, WorkingDirectoryAndPathLookup) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  tv4::test::write_file(tmp / "bin" / "hello-tool", "#!/bin/sh\npwd\n");
  fs::permissions(tmp / "bin" / "hello-tool", fs::perms::owner_all);
  tv4::test::write_file(tmp / "bin" / "not-executable", "#!/bin/sh\n");

  auto found = tv4::runtime::run_with_timeout(
      CommandSpec("hello-tool").set_env("PATH", "/nonexistent:" + (tmp / "bin").string()).set_cwd(tmp.path()),
      10s);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->stdout_text, tmp.path().string() + "\n");

  struct Case {
    std::string name;
    CommandSpec cmd;
  };
  // The relative and empty entries would both find hello-tool if they were resolved against the
  // working directory: bin below tmp, and ":" as two empty entries, which shells read as the
  // current folder. Both must fail instead. A bad working directory is reported against the
  // program too, here /bin/sh.
  Case cases[] = {
      {"missing program", CommandSpec("tv4-no-such-program-anywhere")},
      {"relative PATH entry",
       std::move(CommandSpec("hello-tool").set_env("PATH", "bin").set_cwd(tmp.path()))},
      {"empty PATH entry", std::move(CommandSpec("hello-tool").set_env("PATH", ":").set_cwd(tmp / "bin"))},
      {"not executable", std::move(CommandSpec("not-executable").set_env("PATH", (tmp / "bin").string()))},
      {"bad directory", std::move(sh("true").set_cwd(tmp / "missing"))},
  };
  for (auto& c : cases) {
    auto r = tv4::runtime::run_with_timeout(c.cmd, 10s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), RuntimeError::Kind::SpawnFailed) << c.name;
    EXPECT_EQ(r.error().text(), c.cmd.program) << c.name;
    EXPECT_EQ(r.error().message().rfind("failed to spawn process '" + c.cmd.program + "': ", 0), 0u)
        << r.error().message();
  }
}

TEST(SpawnCommand, NulByteFailsBeforeAnythingStarts) {
  TempDir tmp;
  const std::string marker = (tmp / "started").string();
  // The length is needed: without it the string would stop at the NUL and hold only a.
  const std::string nul("a\0b", 3);
  std::vector<CommandSpec> cmds;
  cmds.push_back(sh("touch " + marker).arg(nul));
  cmds.push_back(sh("touch " + marker + nul));
  cmds.push_back(sh("touch " + marker).set_env("X", nul));
  cmds.push_back(sh("touch " + marker).set_env(nul, "x"));
  cmds.push_back(sh("touch " + marker).set_cwd(tmp.path().string() + nul));
  // The root becomes part of PATH: a NUL there would cut PATH short.
  cmds.push_back(sh("touch " + marker).set_sandbox_root(tmp.path().string() + nul));
  cmds.push_back(std::move(CommandSpec(std::string("/bin/sh") + nul).arg("-c").arg("touch " + marker)));
  // Each spec carries the NUL in another place. spawn_command is called directly, so the error
  // must come from starting, not from running.
  for (auto& cmd : cmds) {
    cmd.capture_to_files = true;
    auto r = tv4::runtime::spawn_command(cmd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RuntimeError::Kind::SpawnFailed);
  }
  // A child started by mistake needs a moment to create the marker; checking at once could miss
  // it.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SpawnCommand, CaptureFilesArePrivateAndRemoved) {
  TempDir tmp;
  // /proc/self/fd holds links, so -L is needed to see the mode of the file behind them. The second
  // stat writes to stderr, so each stream reports on its own file.
  CommandSpec cmd = sh("stat -L -c %a /proc/self/fd/1; stat -L -c %a /proc/self/fd/2 >&2");
  cmd.capture_to_files = true;
  {
    ScopedEnv t("TMPDIR", tmp.path().string());
    // With umask 0 the mode is exactly what the creator asked for, so 600 cannot be the work of
    // the umask. The umask belongs to the whole process, so it is put back before the first ASSERT
    // can leave the test.
    const mode_t old_mask = ::umask(0);
    auto r = tv4::runtime::run_with_timeout(cmd, 10s);
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error();
    // Updaters can print tokens: the files are the owner's alone, whatever the umask.
    EXPECT_EQ(r->stdout_text, "600\n");
    EXPECT_EQ(r->stderr_text, "600\n");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
  }
  {
    // A capture file that cannot be created fails the spawn.
    ScopedEnv t("TMPDIR", (tmp / "missing").string());
    auto failed = tv4::runtime::spawn_command(cmd);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RuntimeError::Kind::SpawnFailed);
  }
}

TEST(SpawnCommand, DroppingAPipeModeHandleKillsItsGroup) {
  auto proc = tv4::runtime::spawn_command(sh("sleep 30 & echo $!; echo $$; sleep 30"));
  ASSERT_TRUE(proc);
  std::string text, bytes;
  const auto deadline = Clock::now() + 10s;
  while (pids_in(text).size() < 2 && Clock::now() < deadline) {
    if (proc->stdout_receiver().take_until(bytes, deadline) == tv4::runtime::ChunkReceiver::Status::Chunk) {
      text += bytes;
    }
  }
  const auto pids = pids_in(text);
  // Both pids must be known before the drop. The block below moves the handle into a local
  // variable, and its destruction at the closing brace is what has to kill the group.
  ASSERT_EQ(pids.size(), 2u);
  { auto dropped = std::move(*proc); }
  EXPECT_TRUE(gone(pids[0]));
  EXPECT_TRUE(gone(pids[1]));
}

TEST(KillProcessGroup, GraceBeforeSigkill) {
  {
    // A child that ignores SIGTERM lasts the whole grace, then SIGKILL ends it.
    auto proc = tv4::runtime::spawn_command(sh("trap '' TERM; echo ready; sleep 30 & wait"));
    ASSERT_TRUE(proc);
    std::string bytes;
    // Waiting for ready makes sure the trap is set; an earlier SIGTERM would end the shell before
    // the grace is used up. An ignored signal stays ignored in programs the shell starts, so the
    // sleep survives SIGTERM too.
    ASSERT_EQ(proc->stdout_receiver().take_until(bytes, Clock::now() + 10s),
              tv4::runtime::ChunkReceiver::Status::Chunk);
    const auto start = Clock::now();
    tv4::runtime::kill_process_group(*proc, 700ms);
    const double took = seconds_since(start);
    EXPECT_GE(took, 0.65);
    EXPECT_LT(took, 5.0);
    EXPECT_FALSE(proc->armed());
    EXPECT_TRUE(gone(proc->pid()));
  }
  {
    // One that stops on SIGTERM does not wait for the grace.
    auto proc = tv4::runtime::spawn_command(sh("sleep 30"));
    ASSERT_TRUE(proc);
    const auto start = Clock::now();
    tv4::runtime::kill_process_group(*proc, 20s);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_TRUE(gone(proc->pid()));
  }
}

TEST(RunWatched, LinesReachTheSinkWithoutLineEnds) {
  std::vector<std::string> lines;
  auto r = tv4::runtime::run_watched(sh("printf 'a\\r\\nb'; printf 'e1\\n\\ne2' >&2"), ActivityWatch{},
                                     limits(10s, 30s, 1s, 1s),
                                     [&](std::string_view line) { lines.emplace_back(line); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_text, "a\r\nb");
  EXPECT_EQ(r->stderr_text, "e1\n\ne2");
  std::vector<std::string> out, err;
  // Lines of both streams reach one sink and their mutual order is not fixed, so they are sorted
  // by content: e or empty means stderr. Reading l[0] of an empty string is allowed and gives a
  // NUL.
  for (const auto& l : lines) (l[0] == 'e' || l.empty() ? err : out).push_back(l);
  EXPECT_EQ(out, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(err, (std::vector<std::string>{"e1", "", "e2"}));
}

TEST(RunWatched, SilentChildStopsAtTheIdleLimit) {
  const auto start = Clock::now();
  auto r = tv4::runtime::run_watched(sh("echo started; sleep 30"), ActivityWatch{},
                                     limits(600ms, 30s, 100ms, 2s), [](std::string_view) {});
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::NoProgress);
  EXPECT_EQ(r.error().message(), "process made no progress for 600ms (no output, no disk activity)");
  EXPECT_EQ(r.error().stdout_text(), "started\n");
  EXPECT_GE(took, 0.55);
  EXPECT_LT(took, 8.0);
}

TEST(RunWatched, DiskActivityKeepsASilentChildRunningUntilTheOverallLimit) {
  TempDir tmp;
  ActivityWatch watch;
  watch.plain.push_back(tmp.path());
  const auto start = Clock::now();
  // A new empty file appears about every 100 ms, so the byte count stays 0 and only the signature
  // changes. That alone has to count as activity, or the run would end at 1500 ms with NoProgress
  // instead of at 4 s with TimedOut.
  auto r = tv4::runtime::run_watched(
      sh("i=0; while :; do i=$((i+1)); : > \"$D/f$i\"; sleep 0.1; done").set_env("D", tmp.path().string()),
      watch, limits(1500ms, 4s, 100ms, 1s), [](std::string_view) {});
  const double took = seconds_since(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::TimedOut);
  EXPECT_EQ(r.error().millis(), 4000u);
  EXPECT_GE(took, 3.9);
  EXPECT_LT(took, 12.0);
}

TEST(RunWatched, SampleSinkSeesGrowthAndIdleTime) {
  TempDir tmp;
  ActivityWatch watch;
  watch.plain.push_back(tmp.path());
  struct Sample {
    std::uint64_t bytes;
    std::chrono::milliseconds elapsed;
    std::chrono::milliseconds idle;
  };
  std::vector<Sample> samples;
  // Writes 1000 bytes once, then stays silent until the idle limit stops it.
  auto r = tv4::runtime::run_watched(
      sh("head -c 1000 /dev/zero > \"$D/f\"; sleep 30").set_env("D", tmp.path().string()), watch,
      limits(1200ms, 30s, 100ms, 1s), [](std::string_view) {},
      [&](const tv4::runtime::WatchedUsage& u, std::chrono::milliseconds elapsed,
          std::chrono::milliseconds idle) {
        samples.push_back({u.bytes, elapsed, idle});
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::NoProgress);
  ASSERT_GE(samples.size(), 3u);
  EXPECT_EQ(samples.back().bytes, 1000u);
  // The last sample is taken shortly before the idle limit, so its idle time must have grown well
  // beyond one interval.
  EXPECT_GE(samples.back().idle, 500ms);
  EXPECT_LE(samples.back().idle, samples.back().elapsed);
  for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_GE(samples[i].elapsed, samples[i - 1].elapsed);
}

// Upgrade runs pass the largest duration as idle limit so that only the
// overall limit can stop them; neither limit may overflow on the way.
TEST(RunWatched, LargestDurationLimitsNeverFire) {
  const auto start = Clock::now();
  // The largest millisecond count overflows once it is turned into nanoseconds or added to the
  // current time, and a deadline that wrapped into the past would end the run at once.
  auto r = tv4::runtime::run_watched(sh("sleep 30"), ActivityWatch{},
                                     limits(std::chrono::milliseconds::max(), 1500ms, 100ms, 1s),
                                     [](std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RuntimeError::Kind::TimedOut);
  EXPECT_EQ(r.error().millis(), 1500u);
  EXPECT_GE(seconds_since(start), 1.4);

  // Here the sample interval is unbounded too, so the end of the child must be noticed without
  // waiting for a sample.
  auto quick =
      tv4::runtime::run_watched(sh("sleep 0.3; echo done"), ActivityWatch{},
                                limits(std::chrono::milliseconds::max(), std::chrono::milliseconds::max(),
                                       std::chrono::milliseconds::max(), 1s),
                                [](std::string_view) {});
  ASSERT_TRUE(quick) << quick.error();
  EXPECT_EQ(quick->stdout_text, "done\n");
  auto timed = tv4::runtime::run_with_timeout(sh("echo ok"), std::chrono::milliseconds::max());
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(timed->stdout_text, "ok\n");
}

TEST(RunWatched, BackgroundProcessHoldingStdoutDoesNotHangTheRun) {
  const auto start = Clock::now();
  auto r = tv4::runtime::run_watched(sh("sleep 30 & echo $!"), ActivityWatch{}, limits(20s, 30s, 1s, 1s),
                                     [](std::string_view) {});
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(seconds_since(start), 5.0);
  for (pid_t p : pids_in(r->stdout_text)) ::kill(p, SIGKILL);
}

TEST(ProbeCommandOutput, FirstNonEmptyLineTrimmed) {
  // Blank lines are skipped and the first other line is trimmed, carriage return included, so the
  // first row gives v22.16.0. A nonzero exit discards the output, and a missing program gives
  // nullopt as well, so callers cannot tell these cases apart.
  struct Case {
    CommandSpec cmd;
    std::optional<std::string> expected;
  } cases[] = {
      {sh("printf '\\n  \\t\\n   v22.16.0  \\r\\nnext\\n'"), "v22.16.0"},
      {sh("echo 1.0; exit 1"), std::nullopt},
      {sh("true"), std::nullopt},
      {sh("printf ' \\n\\n'"), std::nullopt},
      {CommandSpec("tv4-no-such-program-anywhere"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::runtime::probe_command_output(c.cmd), c.expected);
}

}  // namespace
