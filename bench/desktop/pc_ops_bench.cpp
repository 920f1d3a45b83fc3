// The cache sweep against `find DIR -type f -mmin +60 -delete` on the same
// 100,000-file tree (250 folders of 400 files, all two hours old), rebuilt
// before every iteration; and the health check's wall time with fake
// programs on PATH against six bare spawns of the same fakes, plus three
// closed-port probes against one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pc_ops/cache_cleanup.hpp"
#include "pc_ops/health.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

// Times two desktop operations against baselines run by hand: a sweep of old files against a find
// command, and a health inspection against plain spawns of the same scripts. Both tree benchmarks
// build under one scratch directory and report only the time of the delete. The health benchmarks
// share fake_bin, which writes the scripts once and points the PATH of the whole process at them.
// The port benchmarks get their targets from closed_port, before their loops start.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 250;
constexpr int kFilesPerFolder = 400;

// The static temp inside the lambda keeps the TempDir object alive after the lambda returns. Each
// caller gets the same path until the process ends.
fs::path scratch() {
  static const fs::path dir = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    return fs::path(templ);
  }();
  return dir;
}

void build_tree(const fs::path& root) {
  timespec times[2]{};
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // futimens reads entry 0 as the access time and entry 1 as the modification time. Only the
  // second is moved back, by 7200 s, which is past both the 60 minutes given to find and the 3600
  // s given to sweep_dir.
  times[1] = times[0];
  times[1].tv_sec -= 7200;
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = root / ("d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const int fd = ::open((dir / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      // The write has to come before futimens, since writing sets the modification time to now
      // again. Any failure aborts, because a partial tree would make the timings meaningless.
      if (fd < 0 || ::write(fd, "cache", 5) != 5 || ::futimens(fd, times) != 0) std::abort();
      ::close(fd);
    }
  }
}

// Returns -1 if the spawn fails, otherwise the raw wait status, so 0 means a normal exit with code
// 0. Only the child's standard output goes to /dev/null; its standard error is inherited.
int spawn_and_wait(const char* path, char* const argv[]) {
  pid_t pid = -1;
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  const int rc = ::posix_spawn(&pid, path, &quiet, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_FindDelete(benchmark::State& state) {
  const fs::path root = scratch() / "find";
  const std::string script = "find '" + root.string() + "' -type f -mmin +60 -delete";
  char arg0[] = "/bin/sh", arg1[] = "-c";
  char* argv[] = {arg0, arg1, const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    build_tree(root);
    // The clock starts after the tree is built, so the time covers the shell's start and the find
    // run, but not the 100,000 file creations.
    const auto t0 = Clock::now();
    if (spawn_and_wait("/bin/sh", argv) != 0) state.SkipWithError("find failed");
    state.SetIterationTime(seconds_since(t0));
    // Removes the directories that `-type f` leaves behind. The time is already recorded, so this
    // isn't counted.
    fs::remove_all(root);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

void BM_SweepDir(benchmark::State& state) {
  const fs::path root = scratch() / "sweep";
  for (auto _ : state) {
    build_tree(root);
    const auto t0 = Clock::now();
    const auto count = tv4::pc_ops::sweep_dir(root, 3600, tv4::pc_ops::kSweepDepth);
    state.SetIterationTime(seconds_since(t0));
    // 250 * 400 = 100,000. A sweep that left files behind would look fast, so a different count
    // marks the run as failed.
    if (count.files != static_cast<std::uint64_t>(kFolders) * kFilesPerFolder)
      state.SkipWithError("files left");
    fs::remove_all(root);
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}

const fs::path& fake_bin() {
  static const fs::path dir = [] {
    const fs::path bin = scratch() / "bin";
    fs::create_directories(bin);
    const auto add = [&](const char* name, const char* body) {
      // The temporary stream is closed at the end of this statement, so the script is fully
      // written before it is made executable and run.
      std::ofstream(bin / name) << "#!/bin/sh\n" << body << "\n";
      fs::permissions(bin / name, fs::perms::owner_all);
    };
    // PATH is replaced below, not extended, yet the scripts still run: /bin/sh is an absolute path
    // and echo is built into the shell.
    add("df", "echo 'Filesystem Size Used Avail Use% Mounted on'; echo '/dev/root 100G 60G 40G 60% /'");
    add("node", "echo v20.11.1");
    add("npm", "echo 10.2.4");
    add("git", "echo 'git version 2.39.5'");
    add("python", "echo 'Python 3.11.2'");
    add("uv", "echo 'uv 0.4.0'");
    ::setenv("PATH", bin.c_str(), 1);
    return bin;
  }();
  return dir;
}

void BM_BareSpawnOfTheFakes(benchmark::State& state) {
  const fs::path& bin = fake_bin();
  for (auto _ : state) {
    for (const char* name : {"df", "node", "npm", "git", "python", "uv"}) {
      const std::string path = (bin / name).string();
      char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
      spawn_and_wait(path.c_str(), argv);
    }
  }
}

void BM_HealthCheckWithFakes(benchmark::State& state) {
  fake_bin();
  const tv4::state::DesktopState st;
  for (auto _ : state) {
    auto out = tv4::pc_ops::inspect_pc_health(st, "en");
    benchmark::DoNotOptimize(out);
  }
}

std::uint16_t closed_port() {
  // Bound and released: nothing listens there a moment later.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed struct, so bind lets the kernel pick a free one and
  // getsockname reads it back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void BM_OneClosedPort(benchmark::State& state) {
  const std::uint16_t port = closed_port();
  for (auto _ : state) benchmark::DoNotOptimize(tv4::pc_ops::local_port_open(port));
}

void BM_ThreeClosedPorts(benchmark::State& state) {
  const std::uint16_t a = closed_port(), b = closed_port(), c = closed_port();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tv4::pc_ops::local_port_open(a));
    benchmark::DoNotOptimize(tv4::pc_ops::local_port_open(b));
    benchmark::DoNotOptimize(tv4::pc_ops::local_port_open(c));
  }
}

}  // namespace

// find is looked up through PATH, so this benchmark has to run before fake_bin replaces it.
// Registration order takes care of that.
BENCHMARK(BM_FindDelete)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepDir)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSpawnOfTheFakes)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HealthCheckWithFakes)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneClosedPort)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ThreeClosedPorts)->Iterations(200)->Unit(benchmark::kMicrosecond);
// The library adds the registration options to a benchmark's name: Iterations(2) gives
// "/iterations:2" and UseManualTime gives "/manual_time". Change an option above and these strings
// must change with it.
TV4_BENCH_RATIO("BM_SweepDir/iterations:2/manual_time", "BM_FindDelete/iterations:2/manual_time");
TV4_BENCH_RATIO("BM_HealthCheckWithFakes/iterations:5/real_time", "BM_BareSpawnOfTheFakes/iterations:5");
TV4_BENCH_RATIO("BM_ThreeClosedPorts/iterations:200", "BM_OneClosedPort/iterations:200");
