// The path policy's hot paths against the file system's own work on the same
// paths: classifying keys already in memory and resolving paths whose
// metadata is cached, each against a bare realpath(3); and listing a folder
// of 10,000 files against `ls -f` counted line by line (what `| wc -l` does).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/prepare/turn_policy.hpp"
#include "agent/tools/read_tools.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

// Times path classification, path resolution and folder listing on one on-disk home that is built
// once and shared. The fixture writes small files, builds the policy for that home and works out
// each path's key and home depth, so classification starts from prepared keys while resolution
// starts from path strings. The listing benchmarks use a separate large folder: one spawns ls and
// counts its output, the others call list_dir through a common helper. Each benchmark fetches the
// fixture before its timed loop, because first use creates more than 10,000 files.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using tv4::agent::prepare::PathKey;

struct Fixture {
  fs::path root;
  tv4::agent::prepare::PathPolicy policy;
  std::vector<std::string> paths;
  // Filled from paths in the same order, so both lists cover the same files.
  std::vector<std::pair<PathKey, std::size_t>> keys;  // with their home depth
  fs::path big;                                       // 10,000 files
  ~Fixture() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which matters inside a
    // destructor.
    fs::remove_all(root, ec);
  }
};

// The shapes a turn meets: protected, open, personal and plain places.
constexpr const char* kShapes[] = {
    ".ssh/config",
    ".aws/credentials",
    "work/id_rsa.pub",
    "certs/server.pem",
    ".claude/settings.json",
    ".claude/projects/app/session.jsonl",
    ".claude/commands/review.md",
    ".codex/config.toml",
    ".codex/sessions/2026/12/19/rollout.jsonl",
    ".config/opencode/opencode.json",
    ".npmrc",
    ".gitconfig",
    ".npm/_logs/2026-12-19T10_00_00_000Z-debug-0.log",
    ".config/google-chrome/Default/Preferences",
    ".mozilla/firefox/abc.default/prefs.js",
    ".bash_history",
    "Documents/plan.md",
    "Documents/Work/Desktop/b.txt",
    "Downloads/installer.deb",
    "Pictures/2026/holiday/IMG_0001.jpg",
    "projects/app/src/main.cpp",
    "projects/app/package.json",
    "projects/app/node_modules/left-pad/index.js",
    "projects/site/.env",
    ".config/Code/User/settings.json",
    ".local/share/applications/editor.desktop",
    "notes/2026/december/todo.txt",
    ".cache/pip/http/a/b/c/d/e/entry",
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    // Resolves symlinks in the temporary path first. Otherwise the home given to the policy could
    // be spelled differently from the resolved form of the paths below it.
    out.root = fs::canonical(templ);
    const fs::path home = out.root / "home";
    for (const char* rel : kShapes) {
      const fs::path p = home / rel;
      // The files have to exist on disk, since realpath fails on a missing path.
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "x";
      out.paths.push_back(p.string());
    }
    out.policy = tv4::agent::prepare::build_path_policy(home.string(), (out.root / "data").string(), {});
    for (const auto& p : out.paths) {
      auto key = tv4::agent::prepare::path_key_from_bytes(p);
      // The depth must be computed before the next line moves the key away.
      const auto depth = tv4::agent::prepare::home_depth(key, out.policy);
      out.keys.emplace_back(std::move(key), depth);
    }
    out.big = home / "big";
    fs::create_directories(out.big);
    // Each temporary stream closes at the end of its statement, so the loop never holds more than
    // one file open.
    for (int i = 0; i < 10'000; ++i) std::ofstream(out.big / ("file-" + std::to_string(i) + ".txt")) << "x";
    return out;
  }();
  return f;
}

void BM_Realpath(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    for (const auto& p : f.paths) {
      char buf[PATH_MAX];
      // With a buffer supplied by the caller, realpath does not allocate one for its result.
      benchmark::DoNotOptimize(::realpath(p.c_str(), buf));
    }
  }
  // Each iteration handles all 28 paths, so the item rate is per path and can be compared with the
  // other path benchmarks.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.paths.size()));
}
BENCHMARK(BM_Realpath);

void BM_ClassifyProtected(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    // Key conversion and home depth were done in the fixture, so only the classification itself is
    // timed.
    for (const auto& [key, depth] : f.keys)
      benchmark::DoNotOptimize(tv4::agent::prepare::classify_protected(key, depth, f.policy));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.keys.size()));
}
BENCHMARK(BM_ClassifyProtected);
TV4_BENCH_RATIO("BM_ClassifyProtected", "BM_Realpath");

void BM_ResolvePathWarm(benchmark::State& state) {
  const auto& f = fixture();
  // An untimed pass over the same paths, so that the timed loop finds their metadata already
  // cached.
  for (const auto& p : f.paths) benchmark::DoNotOptimize(tv4::agent::prepare::resolve_path_kind(p, f.policy));
  for (auto _ : state) {
    for (const auto& p : f.paths)
      benchmark::DoNotOptimize(tv4::agent::prepare::resolve_path_kind(p, f.policy));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * f.paths.size()));
}
BENCHMARK(BM_ResolvePathWarm);
TV4_BENCH_RATIO("BM_ResolvePathWarm", "BM_Realpath");

// `ls -f` with its output counted here instead of by a second process.
void BM_LsCountLines(benchmark::State& state) {
  const auto& f = fixture();
  const std::string dir = f.big.string();
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the pipe's write end becomes standard output, and the read end, which only the
    // parent uses, is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // The argument array needs pointers to non-const characters, hence the local arrays and the
    // cast; dir lives through the whole loop.
    char ls[] = "ls", flag[] = "-f";
    char* argv[] = {ls, flag, const_cast<char*>(dir.c_str()), nullptr};
    pid_t pid = 0;
    // Returns an error number directly, so anything but zero is a failure. The p variant looks ls
    // up in PATH.
    if (posix_spawnp(&pid, "ls", &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::size_t lines = 0;
    char buf[65536];
    // read returns 0 only when no write end is left open, which is why the parent closed its own
    // copy before this loop; with it open the loop would hang after ls exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
    }
    ::close(fds[0]);
    // Waiting comes after the pipe is drained. The names total about 139,000 bytes, more than a
    // default 64 KiB Linux pipe holds, so waiting first would leave ls blocked on a write and the
    // parent blocked on ls. The wait also reaps the child, so that zombies do not pile up over the
    // iterations.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // ls -f also prints "." and "..", so a full listing has 10,002 lines and the test is a lower
    // bound.
    if (lines < 10'000) state.SkipWithError("ls listed too little");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_LsCountLines)->Unit(benchmark::kMillisecond);

// Without a pattern the listing stops at its cap of 200; with a pattern that
// matches nothing it reads and types every one of the 10,000 entries.
void list_dir_bench(benchmark::State& state, const nlohmann::json& input) {
  const auto& f = fixture();
  tv4::agent::prepare::ReadCallContext ctx;
  ctx.policy = f.policy;
  // The largest time point means the deadline never passes during a run.
  ctx.deadline = std::chrono::steady_clock::time_point::max();
  for (auto _ : state) {
    auto r = tv4::agent::tools::list_dir(input, ctx);
    // A missing "kind" reads as an empty string and so counts as a failure, which keeps an error
    // reply from being timed as a listing.
    if (r.value("kind", "") != "dir_listing") state.SkipWithError("list_dir failed");
    benchmark::DoNotOptimize(r);
  }
}
void BM_ListDirCapped(benchmark::State& state) {
  // The folder holds only plain files, so a depth of 1 covers it completely.
  list_dir_bench(state, {{"path", fixture().big.string()}, {"depth", 1}});
}
void BM_ListDirFullWalk(benchmark::State& state) {
  // Every file in the folder ends in .txt, so "*.none" leaves the result empty and the cap is
  // never reached.
  list_dir_bench(state, {{"path", fixture().big.string()}, {"depth", 1}, {"pattern", "*.none"}});
}
BENCHMARK(BM_ListDirCapped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDirFullWalk)->Unit(benchmark::kMillisecond);
// Both listings are set against the same ls baseline, so their two ratios can be compared
// directly.
TV4_BENCH_RATIO("BM_ListDirCapped", "BM_LsCountLines");
TV4_BENCH_RATIO("BM_ListDirFullWalk", "BM_LsCountLines");

}  // namespace
