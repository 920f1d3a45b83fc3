// Setting an npm prefix aside and putting it back: the install transaction's
// preparation and restore over a prefix of 1,000 installed packages (the
// upgraded package depends on the 999 others, so all 1,000 folders move, and
// .bin holds 1,000 links), against `mv` of the same 1,000 folders out and back.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "npm_install/txn.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

// Declared outside the unnamed namespace so that it names the C library's variable; inside, it
// would be a separate one. run() passes it on so that mv gets this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The summary text expected in BM_TxnPrepareAndRestore spells out 1000, so the two have to change
// together.
constexpr int kPackages = 1000;

void write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string pkg_name(int i) { return "pkg-" + std::to_string(i); }

struct Prefix {
  fs::path root;
  fs::path prefix;
  fs::path aside;
};

// Built once and shared by both benchmarks. Each iteration therefore has to leave all folders back
// in node_modules, or the next one would measure a different tree.
const Prefix& prefix_1000() {
  static const Prefix p = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    Prefix out{templ, fs::path(templ) / "packages", fs::path(templ) / "aside"};
    const fs::path nm = out.prefix / "node_modules";
    fs::create_directories(nm / ".bin");
    fs::create_directories(out.aside);
    nlohmann::json deps = nlohmann::json::object();
    // Starts at 1 so that pkg-0 does not depend on itself: the list runs from pkg-1 to pkg-999.
    for (int i = 1; i < kPackages; ++i) deps[pkg_name(i)] = "^1.0.0";
    for (int i = 0; i < kPackages; ++i) {
      const fs::path dir = nm / pkg_name(i);
      fs::create_directories(dir / "lib");
      nlohmann::json pkg = {{"name", pkg_name(i)}, {"version", "1.0.0"}};
      if (i == 0) pkg["dependencies"] = deps;
      write(dir / "package.json", pkg.dump());
      write(dir / "index.js", "module.exports = require('./lib/main');\n");
      write(dir / "lib/main.js", "module.exports = 1;\n");
      // The target is relative to .bin, so .bin/pkg-7 leads to node_modules/pkg-7/index.js and
      // works again once the folder is back.
      fs::create_symlink("../" + pkg_name(i) + "/index.js", nm / ".bin" / pkg_name(i));
    }
    write(out.prefix / "package.json", R"({"dependencies":{"pkg-0":"^1.0.0"}})");
    // Both lock files are 200,000 spaces: they have bulk but hold no JSON.
    write(out.prefix / "package-lock.json", std::string(200'000, ' '));
    write(nm / ".package-lock.json", std::string(200'000, ' '));
    return out;
  }();
  return p;
}

int run(std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/mv", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This is the raw wait status, not the exit code. It is zero only when mv exited normally with
  // 0, which is all the callers test.
  return status;
}

void BM_TxnPrepareAndRestore(benchmark::State& state) {
  const Prefix& p = prefix_1000();
  for (auto _ : state) {
    if (!tv4::npm_install::prepare_txn(p.prefix, "pkg-0")) state.SkipWithError("prepare failed");
    const std::string summary = tv4::npm_install::restore_from_txn(p.prefix);
    // Comparing the whole sentence also checks the work: all 1,000 packages came back and nothing
    // else had to be removed.
    if (summary != "restored the previous 1000 package(s); removed 0 partly installed entr(ies)") {
      state.SkipWithError(summary.c_str());
    }
  }
}

void BM_MvOutAndBack(benchmark::State& state) {
  const Prefix& p = prefix_1000();
  const fs::path nm = p.prefix / "node_modules";
  std::vector<std::string> out = {"mv"}, back = {"mv"};
  for (int i = 0; i < kPackages; ++i) {
    out.push_back((nm / pkg_name(i)).string());
    back.push_back((p.aside / pkg_name(i)).string());
  }
  // With many sources, mv takes the last argument as the directory to move them into. .bin is not
  // listed and stays in place.
  out.push_back(p.aside.string());
  back.push_back(nm.string());
  for (auto _ : state) {
    // The way back runs only if the way out succeeded.
    if (run(out) != 0 || run(back) != 0) state.SkipWithError("mv failed");
  }
}

BENCHMARK(BM_TxnPrepareAndRestore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MvOutAndBack)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TV4_BENCH_RATIO("BM_TxnPrepareAndRestore/real_time", "BM_MvOutAndBack/real_time");
