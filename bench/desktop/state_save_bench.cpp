// Saving a state with 500 restore points and 100 apps against a plain write +
// fsync + rename of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "state/persistence.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"
#include "vault/keychain.hpp"

namespace {

namespace fs = std::filesystem;

// Times saving a large state through save_desktop_state against writing its text to a file by
// hand, and times the serialization alone. The benchmarks share one state, built on first use and
// then left unchanged. Both writers work in the same temporary directory, so they meet the same
// file system.
fs::path bench_dir() {
  static const fs::path dir = [] {
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    fs::create_directories(fs::path(templ) / "config");
    return fs::path(templ);
  }();
  return dir;
}

const tv4::state::DesktopState& big_state() {
  static const tv4::state::DesktopState s = [] {
    tv4::state::DesktopState out;
    out.api_endpoints = {"https://r.example/v1", "https://r.example/api", "https://r.example/openai"};
    for (int i = 0; i < 100; ++i) {
      // App i refers to snap_i, which exists because the snapshots below run from 0 to 499.
      out.installed_apps["app-" + std::to_string(i)] = {true, true, i % 2 == 0, "tv4",
                                                        "snap_" + std::to_string(i)};
    }
    for (int i = 0; i < 500; ++i) {
      // The remainder spreads 500 snapshots over 100 apps, five each: snap_237 belongs to app-37.
      out.snapshots.push_back({"snap_" + std::to_string(i), "app-" + std::to_string(i % 100),
                               "Install of app " + std::to_string(i) + " with its settings",
                               std::string(64, 'a'), "2026-01-31 09:05:00", i % 3 == 0});
    }
    return out;
  }();
  return s;
}

void BM_PlainWriteFsync(benchmark::State& state) {
  // Serialized once before the loop, so this baseline pays for file work only.
  const std::string text = big_state().serialize_pretty();
  const fs::path target = bench_dir() / "config" / "plain.json";
  const fs::path tmp = bench_dir() / "config" / "plain.json.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters: the bytes are synced to disk before the rename puts them under the final
    // name, so the target is replaced as a whole. A short write counts as a failure.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_SaveDesktopState(benchmark::State& state) {
  tv4::vault::set_keychain_settings({tv4::vault::KeychainSettings::Kind::None, {}});
  const fs::path target = bench_dir() / "config" / "desktop_state.json";
  const auto& s = big_state();
  for (auto _ : state) {
    auto r = tv4::state::save_desktop_state(s, target);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  // This extra serialization only supplies the size in bytes and runs after the loop, so it isn't
  // timed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.serialize_pretty().size()));
}

void BM_SerializePretty(benchmark::State& state) {
  const auto& s = big_state();
  for (auto _ : state) benchmark::DoNotOptimize(s.serialize_pretty());
}

// fsync spends its time waiting, which CPU time would hardly show, so wall time is used.
BENCHMARK(BM_PlainWriteFsync)->UseRealTime();
BENCHMARK(BM_SaveDesktopState)->UseRealTime();
BENCHMARK(BM_SerializePretty)->UseRealTime();
TV4_BENCH_RATIO("BM_SaveDesktopState/real_time", "BM_PlainWriteFsync/real_time");

}  // namespace
