// The tool upgrade's watched runner: one sample of the activity watch over a
// 20,000-file, 300 MB node_modules tree against `du -sb` of it, and the CPU
// the 20 ms poll loop spends while its child sleeps against a bare
// posix_spawn + waitpid of the same idle child.
//
// The CPU benchmarks report process CPU time (all threads, from getrusage) as
// their time, so their ratio compares CPU, not wall time; "core_pct" is that
// CPU as a share of one core over the child's second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/activity.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"
#include "tool_optimizer/upgrade.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 400 packages of 50 files of 15,000 bytes. The files are sparse: the walk
// sees their full sizes, the disk holds almost nothing.
fs::path node_modules_tree() {
  static const fs::path dir = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    const fs::path root = fs::path(templ) / "node_modules";
    for (int p = 0; p < 400; ++p) {
      const fs::path pkg = root / ("pkg" + std::to_string(p)) / "lib";
      fs::create_directories(pkg);
      for (int f = 0; f < 50; ++f) {
        const int fd = ::open((pkg / ("m" + std::to_string(f) + ".js")).c_str(), O_WRONLY | O_CREAT, 0600);
        if (fd < 0 || ::ftruncate(fd, 15'000) != 0) std::abort();
        ::close(fd);
      }
    }
    return root;
  }();
  return dir;
}

int spawn_and_wait(const char* path, char* const argv[]) {
  pid_t pid = -1;
  if (::posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_DuSbNodeModules(benchmark::State& state) {
  const std::string script = "du -sb '" + node_modules_tree().string() + "' > /dev/null";
  char arg0[] = "/bin/sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    if (spawn_and_wait("/bin/sh", argv) != 0) state.SkipWithError("du failed");
  }
}

// The watch an npm upgrade without a backup uses: the tree, plus a cache
// directory whose newest files are opened.
void BM_WatchedUsageNodeModules(benchmark::State& state) {
  tv4::runtime::ActivityWatch watch;
  watch.plain.push_back(node_modules_tree());
  watch.fresh.push_back(node_modules_tree() / "pkg0");
  for (auto _ : state) benchmark::DoNotOptimize(tv4::runtime::watched_usage(watch));
}

void BM_IdleChildBareWait(benchmark::State& state) {
  char arg0[] = "/bin/sleep", arg1[] = "1";
  char* argv[] = {arg0, arg1, nullptr};
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (spawn_and_wait("/bin/sleep", argv) != 0) state.SkipWithError("sleep failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(process_cpu_seconds() - cpu0);
  }
  state.counters["wall_s"] = wall / static_cast<double>(state.iterations());
}

void BM_IdleChildWatchedRunner(benchmark::State& state) {
  // The npm limits: no inactivity stop, a sample every 3 s.
  const tv4::tool_optimizer::WatchLimits limits{tv4::tool_optimizer::kNoLimit, 900s, 3s, 15s};
  tv4::runtime::ActivityWatch watch;
  double wall = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto run = tv4::tool_optimizer::run_watched("/bin/sleep", {"1"}, watch, limits, {});
    if (run.kind != tv4::tool_optimizer::WatchedRun::Kind::Finished) state.SkipWithError("run failed");
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double used = process_cpu_seconds() - cpu0;
    cpu += used;
    state.SetIterationTime(used);
  }
  state.counters["core_pct"] = wall > 0 ? 100.0 * cpu / wall : 0.0;
}

BENCHMARK(BM_DuSbNodeModules)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchedUsageNodeModules)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleChildBareWait)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleChildWatchedRunner)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_WatchedUsageNodeModules/iterations:10/real_time",
                "BM_DuSbNodeModules/iterations:10/real_time");
TV4_BENCH_RATIO("BM_IdleChildWatchedRunner/iterations:3/manual_time",
                "BM_IdleChildBareWait/iterations:3/manual_time");

}  // namespace
