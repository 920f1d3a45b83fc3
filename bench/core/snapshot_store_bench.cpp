// Creating and restoring a restore point of 8 files of 100 KB against copying
// the same files with cp.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "blueprint/snapshot.hpp"
#include "snapshot_store/store.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Files {
  fs::path dir;
  fs::path db;
  std::vector<fs::path> paths;
};

const Files& files() {
  static const Files f = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    Files out;
    out.dir = templ;
    out.db = out.dir / "state" / "snapshots.db";
    fs::create_directories(out.dir / "src");
    fs::create_directories(out.dir / "copy");
    for (int i = 0; i < 8; ++i) {
      std::string bytes;
      while (bytes.size() < 100 * 1024)
        bytes += "key_" + std::to_string(bytes.size() * (i + 1)) + " = \"value\"\n";
      bytes.resize(100 * 1024);
      out.paths.push_back(out.dir / "src" / ("settings" + std::to_string(i) + ".toml"));
      std::ofstream(out.paths.back(), std::ios::binary) << bytes;
    }
    if (!tv4::snapshot_store::open(out.db)) std::abort();
    return out;
  }();
  return f;
}

void BM_CpEightFiles(benchmark::State& state) {
  const Files& f = files();
  std::vector<std::string> args = {"cp"};
  for (const auto& p : f.paths) args.push_back(p.string());
  args.push_back((f.dir / "copy").string() + "/");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) < 0 || status != 0) {
      state.SkipWithError("cp failed");
    }
  }
}

void BM_CreateSnapshot(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    auto id = tv4::blueprint::create_snapshot(f.db, "bench", f.paths);
    if (!id) state.SkipWithError(id.error().message().c_str());
  }
}

void BM_RestoreSnapshot(benchmark::State& state) {
  const Files& f = files();
  auto id = tv4::blueprint::create_snapshot(f.db, "bench", f.paths);
  if (!id) {
    state.SkipWithError(id.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = tv4::snapshot_store::restore_snapshot(f.db, *id);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}

BENCHMARK(BM_CpEightFiles)->UseRealTime();
BENCHMARK(BM_CreateSnapshot)->UseRealTime();
BENCHMARK(BM_RestoreSnapshot)->UseRealTime();
TV4_BENCH_RATIO("BM_CreateSnapshot/real_time", "BM_CpEightFiles/real_time");
TV4_BENCH_RATIO("BM_RestoreSnapshot/real_time", "BM_CpEightFiles/real_time");

}  // namespace
