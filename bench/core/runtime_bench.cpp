// The child-process runner against bare posix_spawn + waitpid (200 runs of
// /bin/true), and the activity watch over a 50,000-file tree against
// `find | wc -l` (and `du -sb`) of the same tree.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/activity.hpp"
#include "runtime/process.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

// Passed to each spawned child so that it inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// 500 folders of 100 files each make 50,000 files; with the folders and the root, find prints
// 50,501 lines. The tree is built on the first call and reused, and no benchmark here changes it.
fs::path tree_50k() {
  static const fs::path dir = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    const fs::path root(templ);
    for (int d = 0; d < 500; ++d) {
      const fs::path sub = root / ("pkg" + std::to_string(d));
      fs::create_directories(sub);
      for (int f = 0; f < 100; ++f) {
        const int fd = ::open((sub / ("f" + std::to_string(f) + ".js")).c_str(), O_WRONLY | O_CREAT, 0600);
        // 20 is the exact length of the text with its newline, so the files add up to 1,000,000
        // bytes.
        if (fd < 0 || ::write(fd, "module.exports = 1;\n", 20) != 20) std::abort();
        ::close(fd);
      }
    }
    return root;
  }();
  return dir;
}

// posix_spawn does not search PATH, so callers give the full path, and argv has to end with a null
// pointer. Returns -1 if the child did not start, else the raw wait status, which is zero only for
// a normal exit with 0.
int spawn_and_wait(const char* path, char* const argv[]) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void BM_BareSpawnWait(benchmark::State& state) {
  // An array and not a literal, because argv takes pointers to writable characters.
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    if (spawn_and_wait("/bin/true", argv) != 0) state.SkipWithError("spawn failed");
  }
}

void BM_RunWithTimeout(benchmark::State& state) {
  // Built once outside the loop, so the timing covers running the command and not describing it.
  const tv4::runtime::CommandSpec cmd("/bin/true");
  for (auto _ : state) {
    auto r = tv4::runtime::run_with_timeout(cmd, std::chrono::seconds(10));
    if (!r || r->exit_code != 0) state.SkipWithError("run failed");
  }
}

void BM_FindWcL(benchmark::State& state) {
  // The single quotes keep a path with spaces in one piece. The tree is built here, before the
  // timing starts.
  const std::string script = "find '" + tree_50k().string() + "' | wc -l > /dev/null";
  char arg0[] = "/bin/sh", arg1[] = "-c";
  // The cast is needed only for argv's type; posix_spawn does not change the strings. `script` has
  // to outlive the loop, since argv points into it.
  char* argv[] = {arg0, arg1, const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    if (spawn_and_wait("/bin/sh", argv) != 0) state.SkipWithError("find failed");
  }
}

// du has to stat every file too, as the watch does; find | wc -l only lists.
void BM_DuSb(benchmark::State& state) {
  const std::string script = "du -sb '" + tree_50k().string() + "' > /dev/null";
  char arg0[] = "/bin/sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    if (spawn_and_wait("/bin/sh", argv) != 0) state.SkipWithError("du failed");
  }
}

void BM_WatchedUsage(benchmark::State& state) {
  tv4::runtime::ActivityWatch watch;
  // The same tree goes into `plain` here and into `fresh` in BM_WatchedUsageFresh, so the two
  // timings differ only by the list that holds it.
  watch.plain.push_back(tree_50k());
  for (auto _ : state) benchmark::DoNotOptimize(tv4::runtime::watched_usage(watch));
}

void BM_WatchedUsageFresh(benchmark::State& state) {
  tv4::runtime::ActivityWatch watch;
  watch.fresh.push_back(tree_50k());
  for (auto _ : state) benchmark::DoNotOptimize(tv4::runtime::watched_usage(watch));
}

// The fixed count gives both runners exactly 200 spawns and adds iterations:200 to their names,
// which the ratio line has to repeat.
BENCHMARK(BM_BareSpawnWait)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RunWithTimeout)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindWcL)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuSb)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchedUsage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchedUsageFresh)->UseRealTime()->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_RunWithTimeout/iterations:200/real_time", "BM_BareSpawnWait/iterations:200/real_time");
// The watch is set against find in both forms, but against du only in the plain one.
TV4_BENCH_RATIO("BM_WatchedUsage/real_time", "BM_FindWcL/real_time");
TV4_BENCH_RATIO("BM_WatchedUsageFresh/real_time", "BM_FindWcL/real_time");
TV4_BENCH_RATIO("BM_WatchedUsage/real_time", "BM_DuSb/real_time");

}  // namespace
