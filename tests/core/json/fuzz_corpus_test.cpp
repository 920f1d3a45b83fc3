// Runs the reader's fuzz harness over its seed corpus and a fixed number of
// deterministic mutations of every seed, so each test run covers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "json_reader_harness.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  for (const char* dir : {"/tests/fuzz/corpus/json_reader", "/tests/core/config_editor/corpus"}) {
    const fs::path root = fs::path(TV4_SOURCE_DIR) / fs::path(dir).relative_path();
    if (!fs::exists(root)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) out.push_back(tv4::test::read_file(f));
  }
  return out;
}

// Bytes that change what the reader sees: structure, escapes, number parts,
// comment starts, a control character and the lead bytes of UTF-8 sequences.
constexpr std::string_view kInteresting = "{}[],:\"\\/*-+.eE019 \t\r\nutfnl\x01\x7F\x80\xBF\xC3\xED\xEF\xF4";

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int rounds = 1 + static_cast<int>(pick(3));
  for (int r = 0; r < rounds; ++r) {
    const char c = kInteresting[pick(kInteresting.size())];
    switch (pick(6)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = c;
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)), c); break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(4));
        break;
      case 3: {  // copy a span elsewhere: duplicates keys, nests deeper
        if (s.empty()) break;
        const std::size_t at = pick(s.size());
        const std::string span = s.substr(at, 1 + pick(16));
        s.insert(pick(s.size() + 1), span);
        break;
      }
      case 4: s.resize(pick(s.size() + 1)); break;
      default: s.insert(pick(s.size() + 1), std::string(1 + pick(600), c == '{' ? '{' : '[')); break;
    }
  }
  return s;
}

TEST(JsonReaderFuzzHarness, SeedsAndMutationsAgreeWithNlohmann) {
  const auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 rng(20261219);
  for (const std::string& seed : corpus) {
    ASSERT_EQ(tv4::fuzz::check_json_reader(seed), std::nullopt) << seed;
    for (int i = 0; i < 2000; ++i) {
      const std::string input = mutate(seed, rng);
      auto problem = tv4::fuzz::check_json_reader(input);
      ASSERT_EQ(problem, std::nullopt) << "input: " << ::testing::PrintToString(input);
    }
  }
}

}  // namespace
