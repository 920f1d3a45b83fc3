// write_file_atomic on a 100 KB text against a plain write + fsync + rename of
// the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "config_editor/atomic_write.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each key is the length so far, so no two are alike: key_0 makes a 32-byte line, the next is
// key_32, then key_65. The last line may carry the text a little past 102,400 bytes.
std::string text_100k() {
  std::string s;
  while (s.size() < 100 * 1024) s += "  \"key_" + std::to_string(s.size()) + "\": \"value value value\",\n";
  return s;
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    // Static, so the directory object lives until the program ends; a plain local would be
    // destroyed when the lambda returns, before a benchmark used the path.
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    return fs::path(templ);
  }();
  return dir;
}

void BM_WriteFileAtomic(benchmark::State& state) {
  const std::string text = text_100k();
  const fs::path target = bench_dir() / "atomic.json";
  for (auto _ : state) {
    auto r = tv4::config_editor::write_file_atomic(target, text);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainWriteFsyncRename(benchmark::State& state) {
  const std::string text = text_100k();
  const fs::path target = bench_dir() / "plain.json";
  const fs::path tmp = bench_dir() / "plain.json.tmp";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The order matters: the bytes are flushed before the rename gives them the target's name. A
    // short write counts as a failure, and the first step to fail stops the rest.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain write failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// UseRealTime counts the wait for the disk and adds the /real_time that the ratio line has to
// name.
BENCHMARK(BM_PlainWriteFsyncRename)->UseRealTime();
BENCHMARK(BM_WriteFileAtomic)->UseRealTime();
TV4_BENCH_RATIO("BM_WriteFileAtomic/real_time", "BM_PlainWriteFsyncRename/real_time");

}  // namespace
