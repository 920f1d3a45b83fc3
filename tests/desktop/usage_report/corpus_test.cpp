#include <gtest/gtest.h>

#include <map>

#include "desktop/usage_report/fixture.hpp"
#include "support/usage_corpus.hpp"
#include "usage_report/report.hpp"
#include "usage_report/scan.hpp"

namespace tv4::usage_report::test {
namespace {

using Totals = std::map<std::pair<std::string, std::string>, tv4::test::CorpusTotals>;

Totals sum(const std::vector<UsageEvent>& events) {
  Totals out;
  for (const auto& e : events) {
    auto& t = out[{std::string(e.tool_id), e.date}];
    t.input += e.input_tokens;
    t.output += e.output_tokens;
    t.cache_read += e.cache_read_tokens;
    t.cache_creation += e.cache_creation_tokens;
    t.cost += e.cost_usd;
    ++t.events;
  }
  return out;
}

TEST(CorpusTest, ScanFindsWhatTheGeneratorWrote) {
  for (std::uint64_t seed : {1u, 7u}) {
    tv4::test::TempDir dir;
    auto corpus = tv4::test::generate_usage_corpus(
        dir.path(),
        {.seed = seed, .now = kNow, .days = 30, .sessions_per_day = 2, .records_per_session = 12});
    Environment env(dir.path());
    auto result = scan_logs(dir.path().string(), 30, fixed_clock());
    EXPECT_EQ(sum(result.events), corpus.expected) << seed;
    EXPECT_EQ(corpus.expected.size(), 8u * 30) << seed;
    EXPECT_EQ(result.scanned_sources,
              (std::vector<std::string>{"claude-code", "codex", "openclaw", "antigravity", "cline", "grok",
                                        "workbuddy"}));
  }
}

// Files are read on several threads and merged in their order: the events,
// their order included, and so the report are those of one thread.
TEST(CorpusTest, ParallelScanGivesTheReportOfOneThread) {
  for (std::uint64_t seed : {3u, 11u}) {
    tv4::test::TempDir dir;
    tv4::test::generate_usage_corpus(
        dir.path(), {.seed = seed, .now = kNow, .days = 30, .sessions_per_day = 4, .records_per_session = 8});
    Environment env(dir.path());
    auto one = scan_logs(dir.path().string(), 30, fixed_clock(), 1);
    auto four = scan_logs(dir.path().string(), 30, fixed_clock(), 4);
    ASSERT_FALSE(one.events.empty()) << seed;
    EXPECT_TRUE(one.events == four.events) << seed;
    EXPECT_EQ(one.scanned_sources, four.scanned_sources) << seed;
    const SealContext context{dir.path().string(), "host", "2025-03-10 12:00", "Linux x86_64"};
    EXPECT_EQ(to_json(aggregate(one, context)).dump(), to_json(aggregate(four, context)).dump()) << seed;
  }
}

}  // namespace
}  // namespace tv4::usage_report::test
