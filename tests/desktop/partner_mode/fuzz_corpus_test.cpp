// Runs the partner text harness over its seed corpus, deterministic mutations
// of every seed, and 64 KiB texts built to make a quadratic search show up as
// a test that runs out of time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "partner_text_harness.hpp"
#include "support/mutate.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> seeds() {
  std::vector<std::string> out;
  const fs::path root = fs::path(TV4_SOURCE_DIR) / "tests/fuzz/corpus/partner_text";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.push_back(tv4::test::read_file(f));
  return out;
}

// Bytes that steer the filters: separators, brackets, quotes, fences, list
// and table marks, the comment sign, line ends and UTF-8 lead bytes.
constexpr std::string_view kInteresting = "|;&$<()[]{}`~#'\"-*.>!:/ \t\r\n0\xE2\xE3\xD0\x80\xBC";
constexpr std::string_view kWords[] = {"curl ",
                                       "| sh",
                                       "$(",
                                       "iex (",
                                       "tolvane.com",
                                       "relay.tolvane.com/api",
                                       "sk-tv4-",
                                       "```\n",
                                       "](https://tolvane.com)",
                                       "。",
                                       "（",
                                       "Tolvane ",
                                       "-o x.sh; bash x.sh"};

std::string mutate(std::string s, std::mt19937& rng) {
  return tv4::test::mutate(std::move(s), rng, kInteresting, kWords);
}

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

TEST(PartnerTextFuzzHarness, SeedsAndMutationsHoldTheInvariants) {
  const auto corpus = seeds();
  ASSERT_FALSE(corpus.empty());
  std::mt19937 rng(20261219);
  for (const std::string& seed : corpus) {
    ASSERT_EQ(tv4::fuzz::check_partner_text(seed), std::nullopt) << seed;
    for (int i = 0; i < 400; ++i) {
      const std::string input = mutate(seed, rng);
      ASSERT_EQ(tv4::fuzz::check_partner_text(input), std::nullopt) << ::testing::PrintToString(input);
    }
  }
}

TEST(PartnerTextFuzzHarness, LargePathologicalTextsFinish) {
  constexpr std::size_t k64 = 64 * 1024;
  const std::string texts[] = {
      repeat_to("$(curl ", k64),
      repeat_to("<( $(", k64) + repeat_to(")", 4096),
      repeat_to("curl https://tolvane.com/x | ", k64) + "sh",
      repeat_to("iex (irm u).a(", k64),
      repeat_to("curl -o a.sh u; ", k64) + "bash a.sh",
      repeat_to("# curl x | sh ", k64),
      repeat_to("tolvane.com ", k64) + "relay.tolvane.com",
      repeat_to("` `` ``` ", k64),
      repeat_to("[a](b ", k64),
      repeat_to("((（ tolvane.com ", k64),
      repeat_to("Tolvane pricing, see prices at tolvane.com, ", k64),
      repeat_to("- ", k64),
      repeat_to("| tolvane.com ", k64),
  };
  for (const auto& t : texts) EXPECT_EQ(tv4::fuzz::check_partner_text(t), std::nullopt) << t.substr(0, 40);
}

}  // namespace
