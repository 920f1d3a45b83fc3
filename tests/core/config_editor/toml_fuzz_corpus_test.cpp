// Runs the TOML document's fuzz harness over the TOML corpus and a fixed
// number of deterministic mutations of every document, so each test run
// covers it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "toml_document_harness.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> seeds() {
  std::vector<fs::path> files;
  for (const auto& e :
       fs::directory_iterator(fs::path(TV4_SOURCE_DIR) / "tests/core/config_editor/toml_corpus"))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(tv4::test::read_file(f));
  return out;
}

// Bytes that change what the parser sees: brackets, quotes, escapes, number
// and date parts, comment starts, line ends, a control character and UTF-8
// lead and continuation bytes.
constexpr std::string_view kInteresting = "[]{}=,.\"'\\#+-_:0179eExobTZ \t\r\nu\x01\x7F\x80\xC3\xED";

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
      case 3: {  // copy a span elsewhere: repeats keys and headers
        if (s.empty()) break;
        const std::string span = s.substr(pick(s.size()), 1 + pick(40));
        s.insert(pick(s.size() + 1), span);
        break;
      }
      case 4: s.resize(pick(s.size() + 1)); break;
      default: {  // swap two lines: moves keys between tables
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start <= s.size()) {
          std::size_t nl = s.find('\n', start);
          lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start + 1));
          if (nl == std::string::npos) break;
          start = nl + 1;
        }
        if (lines.size() > 1) std::swap(lines[pick(lines.size())], lines[pick(lines.size())]);
        s.clear();
        for (const auto& l : lines) s += l;
      }
    }
  }
  return s;
}

TEST(TomlDocumentFuzzHarness, CorpusAndMutationsRoundTripAndStayEditable) {
  const auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 rng(20261219);
  for (const std::string& seed : corpus) {
    ASSERT_EQ(tv4::fuzz::check_toml_document(seed), std::nullopt) << seed;
    for (int i = 0; i < 1500; ++i) {
      const std::string input = mutate(seed, rng);
      auto problem = tv4::fuzz::check_toml_document(input);
      ASSERT_EQ(problem, std::nullopt) << "input: " << ::testing::PrintToString(input);
    }
  }
}

}  // namespace
