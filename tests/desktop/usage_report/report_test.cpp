#include "usage_report/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "desktop/usage_report/fixture.hpp"
#include "digest/digest.hpp"

namespace tv4::usage_report::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const SealContext kContext{"/home/ada", "build-07", "2025-03-10 12:00", "Linux x86_64"};

UsageEvent ev(std::string_view tool, std::string model, std::uint64_t in, std::uint64_t out,
              std::uint64_t cache_read = 0, std::uint64_t cache_creation = 0, std::uint8_t hour = 10,
              std::string date = "2025-03-10", std::string session = "s1", double cost = 0.0) {
  UsageEvent e;
  e.date = std::move(date);
  e.hour = hour;
  e.tool_id = tool;
  e.model = std::move(model);
  e.session = std::move(session);
  e.input_tokens = in;
  e.output_tokens = out;
  e.cache_read_tokens = cache_read;
  e.cache_creation_tokens = cache_creation;
  e.cost_usd = cost;
  return e;
}

UsageReport report_of(std::vector<UsageEvent> events, std::uint32_t days = 7,
                      std::vector<std::string> capped = {}) {
  Environment env("/nonexistent");
  ScanResult scan;
  scan.window = make_window(days, fixed_clock());
  scan.events = std::move(events);
  scan.capped_sources = std::move(capped);
  return aggregate(scan, kContext);
}

// The seal rebuilt from a report's own figures, written apart from the code
// under test: a stored report verifies when this matches its digest.
std::string independent_digest(const UsageReport& r) {
  std::string machine =
      "HOST-" + digest::sha256_hex(r.seal.os_label + *kContext.home + kContext.host_name).substr(0, 8);
  for (char& c : machine) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string text = "tolvane/usage-seal/v1:" + machine;
  for (const std::string& part :
       {std::to_string(r.window_days), r.start_date, r.end_date, std::to_string(r.total_tokens),
        std::to_string(r.input_tokens), std::to_string(r.output_tokens), std::to_string(r.cache_read_tokens),
        std::to_string(r.active_days), r.seal.generated_at, r.seal.app_version})
    text += "|" + part;
  for (const auto& t : r.by_tool) text += "|" + t.tool_id + ":" + std::to_string(t.total_tokens);
  return digest::sha256_hex(text);
}

TEST(PriceTableTest, FirstContainedKeyPricesTheModel) {
  struct Row {
    std::string model;
    double million_in_and_out;  // 1M input + 1M output
  } rows[] = {
      {"GPT-5-Codex", 12.5}, {"claude-3-5-haiku", 18.0}, {"gemini-2.5-flash", 0.75}, {"o4-mini", 0.75},
      {"local-llama", 10.0}, {"Claude-Opus-4", 90.0},    {"gpt-4o-mini", 0.75},      {"gemini-2.5-pro", 6.25},
      {"grok-4", 18.0},      {"DeepSeek-V3", 2.74},      {"\u212AIMI-k2", 2.74},     {"haiku-4", 4.8},
  };
  for (const auto& row : rows) {
    auto r = report_of({ev("codex", row.model, 1'000'000, 1'000'000)});
    EXPECT_DOUBLE_EQ(r.estimated_usd, row.million_in_and_out) << row.model;
    EXPECT_DOUBLE_EQ(r.by_tool.at(0).estimated_usd, row.million_in_and_out) << row.model;
  }
  EXPECT_EQ(model_price("sonnet-4"), (ModelPrice{3, 15, 0.3, 3.75}));
  EXPECT_EQ(model_price("gemini-2.5-pro"), (ModelPrice{1.25, 5, 0.31, 1.25}));
  EXPECT_EQ(model_price("(claude)"), (ModelPrice{3, 15, 0.3, 3.75}));
  EXPECT_EQ(model_price(""), (ModelPrice{2, 8, 0.25, 2}));
}

TEST(PriceTableTest, StatedCostWinsOverTheTableAndCacheIsPriced) {
  auto r =
      report_of({ev("claude-code", "claude-opus-4", 1'000'000, 1'000'000, 0, 0, 10, "2025-03-10", "a", 0.42),
                 ev("claude-code", "claude-opus-4", 0, 0, 1'000'000, 1'000'000, 10, "2025-03-10", "b"),
                 ev("codex", "x", 1'000'000, 0, 0, 0, 10, "2025-03-10", "c", -1.0)});
  // 0.42 as stated; 1.5 + 18.75 for the cache; a negative cost is priced (2).
  EXPECT_DOUBLE_EQ(r.estimated_usd, 22.67);
  ASSERT_EQ(r.by_tool.size(), 2u);
  EXPECT_DOUBLE_EQ(r.by_tool[0].estimated_usd, 20.67);
  EXPECT_DOUBLE_EQ(r.by_tool[1].estimated_usd, 2.0);
}

TEST(AggregateTest, RatioSharesSessionsAndDailySeries) {
  auto r = report_of({ev("codex", "m", 100, 0, 300, 100, 3, "2025-03-05", "x"),
                      ev("claude-code", "m", 250, 250, 0, 0, 3, "2025-03-10", "x"),
                      ev("claude-code", "m", 250, 250, 0, 0, 3, "2025-03-10", "y")});
  EXPECT_DOUBLE_EQ(r.cache_hit_ratio, 0.3);  // 300 / (600 + 300 + 100)
  EXPECT_EQ(r.total_tokens, 1500u);
  EXPECT_EQ(r.total_sessions, 3u);  // codex:x, claude-code:x, claude-code:y
  EXPECT_EQ(r.total_events, 3u);
  EXPECT_EQ(r.active_days, 2u);
  ASSERT_EQ(r.daily_series.size(), 7u);
  EXPECT_EQ(r.daily_series.front().date, r.start_date);
  EXPECT_EQ(r.daily_series.back().date, r.end_date);
  EXPECT_EQ(r.daily_series[0].date, "2025-03-04");
  EXPECT_EQ(r.daily_series[1].total_tokens, 500u);
  EXPECT_EQ(r.daily_series[1].cache_read_tokens, 300u);
  EXPECT_EQ(r.daily_series[6].total_tokens, 1000u);
  ASSERT_EQ(r.by_tool.size(), 2u);
  EXPECT_EQ(r.by_tool[0].tool_id, "claude-code");
  EXPECT_EQ(r.by_tool[0].display_name, "Claude Code");
  EXPECT_EQ(r.by_tool[0].sessions, 2u);
  EXPECT_EQ(r.by_tool[0].events, 2u);
  EXPECT_DOUBLE_EQ(r.by_tool[0].share_pct, 66.7);
  EXPECT_DOUBLE_EQ(r.by_tool[1].share_pct, 33.3);
  EXPECT_EQ(r.by_tool[1].display_name, "Codex CLI / Desktop");

  EXPECT_DOUBLE_EQ(report_of({ev("codex", "m", 100, 0, 300, 100)}).cache_hit_ratio, 0.6);
  // Shares round to one decimal, ratio to three; sums saturate.
  auto big =
      report_of({ev("codex", "m", UINT64_MAX, 5), ev("cline", "m", 1, 0, 0, 0, 10, "2025-03-10", "s", 0)});
  EXPECT_EQ(big.total_tokens, UINT64_MAX);
  EXPECT_EQ(big.input_tokens, UINT64_MAX);
}

TEST(AggregateTest, EqualTotalsKeepToolOrderAndModelsAreCutToEight) {
  std::vector<UsageEvent> events;
  for (int i = 0; i < 10; ++i) events.push_back(ev("grok", "model-" + std::to_string(i), 10 + i, 0));
  events.push_back(ev("cline", "model-0", 55, 0));
  auto r = report_of(events);
  ASSERT_EQ(r.by_tool.size(), 2u);
  EXPECT_EQ(r.by_tool[0].tool_id, "grok");  // 145 tokens
  ASSERT_EQ(r.by_model.size(), 8u);
  EXPECT_EQ(r.by_model[0].model, "model-0");  // 10 + 55
  EXPECT_EQ(r.by_model[0].total_tokens, 65u);
  EXPECT_EQ(r.by_model[1].model, "model-9");
  EXPECT_EQ(r.by_model[7].model, "model-3");
  double sum = 0;
  for (const auto& m : r.by_model) sum += m.share_pct;
  EXPECT_LT(sum, 100.0);
  EXPECT_DOUBLE_EQ(r.by_model[0].share_pct, 32.5);  // 65 of 200

  auto tied = report_of({ev("workbuddy", "m", 7, 0), ev("antigravity", "m", 7, 0), ev("cline", "m", 7, 0)});
  std::vector<std::string> ids;
  for (const auto& t : tied.by_tool) ids.push_back(t.tool_id);
  EXPECT_THAT(ids, ElementsAre("antigravity", "cline", "workbuddy"));
  EXPECT_EQ(tied.seal.digest_sha256, independent_digest(tied));
  auto other = report_of({ev("x-unknown", "m", 1, 0)});
  EXPECT_EQ(other.by_tool.at(0).display_name, "AI Tool");
}

TEST(AggregateTest, PeakHourTakesTheLatestOfTies) {
  struct Row {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> hours;
    std::uint8_t peak;
  } rows[] = {
      {{{9, 50}, {14, 50}}, 14},
      {{{14, 50}, {9, 50}, {3, 10}}, 14},
      {{{0, 1}}, 0},
      {{{22, 5}, {23, 4}}, 22},
      {{}, 23},
  };
  for (const auto& row : rows) {
    std::vector<UsageEvent> events;
    for (auto [h, n] : row.hours) events.push_back(ev("codex", "m", n, 0, 0, 0, h));
    auto r = report_of(events);
    EXPECT_EQ(r.peak_hour, row.peak) << row.hours.size();
    for (auto [h, n] : row.hours) EXPECT_EQ(r.hourly_histogram[h], n);
  }
}

TEST(AggregateTest, PersonaMatrix) {
  struct Row {
    const char* name;
    std::vector<UsageEvent> events;
    const char* persona;
  } rows[] = {
      {"nothing", {}, "starter"},
      {"three tools at ratio 0.9",
       {ev("codex", "m", 10, 0, 900), ev("cline", "m", 0, 0, 0, 0), ev("grok", "m", 90, 0),
        ev("cline", "m", 1, 0)},
       "orchestrator"},
      {"two tools, ratio 0.5, hour 10",
       {ev("codex", "m", 50, 0, 50), ev("grok", "m", 0, 1, 0, 0, 10)},
       "dual_pilot"},
      {"one tool, hour 21", {ev("codex", "m", 10, 0, 0, 0, 21)}, "daily_practitioner"},
      {"one tool, hour 4", {ev("codex", "m", 10, 0, 0, 0, 4)}, "daily_practitioner"},
      {"one tool, hour 22", {ev("codex", "m", 10, 0, 0, 0, 22)}, "night_builder"},
      {"one tool, hour 3", {ev("codex", "m", 10, 0, 0, 0, 3)}, "night_builder"},
      {"one tool, ratio exactly 0.65", {ev("codex", "m", 35, 0, 65, 0, 3)}, "context_architect"},
      {"one tool, ratio just below 0.65", {ev("codex", "m", 3501, 0, 6499, 0, 3)}, "night_builder"},
      {"two tools at night",
       {ev("codex", "m", 10, 0, 0, 0, 23), ev("grok", "m", 1, 0, 0, 0, 23)},
       "night_builder"},
  };
  for (const auto& row : rows) EXPECT_EQ(report_of(row.events).persona_key, row.persona) << row.name;
}

TEST(SealTest, CoversTheKeyFiguresOnly) {
  auto r = report_of({ev("claude-code", "claude-sonnet-4", 1200, 300, 5000, 40, 9),
                      ev("codex", "gpt-5", 800, 100, 0, 0, 14, "2025-03-08")});
  EXPECT_EQ(r.seal.digest_sha256, independent_digest(r));
  EXPECT_EQ(r.seal.generated_at, "2025-03-10 12:00");
  EXPECT_EQ(r.seal.os_label, "Linux x86_64");
  EXPECT_EQ(r.seal.app_version, "0.14.2");
  EXPECT_TRUE(r.seal.verified_local);
  std::string head = r.seal.digest_sha256.substr(0, 8);
  for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(r.seal.verify_code, "TV4-" + head.substr(0, 4) + "-" + head.substr(4));
  EXPECT_EQ(r.seal.machine_tag, machine_tag("Linux x86_64", std::string("/home/ada"), "build-07"));
  EXPECT_NE(r.seal.machine_tag, machine_tag("Linux x86_64", std::nullopt, "build-07"));
  EXPECT_NE(r.seal.machine_tag, machine_tag("Linux x86_64", std::string("/home/ada"), ""));

  struct Change {
    const char* name;
    void (*apply)(UsageReport&);
    bool still_valid;
  } changes[] = {
      {"estimated_usd", [](UsageReport& x) { x.estimated_usd += 100; }, true},
      {"by_model", [](UsageReport& x) { x.by_model.at(0).total_tokens += 1; }, true},
      {"cache_creation_tokens", [](UsageReport& x) { x.cache_creation_tokens += 1; }, true},
      {"persona", [](UsageReport& x) { x.persona_key = "starter"; }, true},
      {"daily_series", [](UsageReport& x) { x.daily_series.at(0).total_tokens = 9; }, true},
      {"total_tokens", [](UsageReport& x) { x.total_tokens += 1; }, false},
      {"tool total", [](UsageReport& x) { x.by_tool.at(1).total_tokens += 1; }, false},
      {"input_tokens", [](UsageReport& x) { x.input_tokens -= 1; }, false},
      {"cache_read_tokens", [](UsageReport& x) { x.cache_read_tokens -= 1; }, false},
      {"active_days", [](UsageReport& x) { x.active_days = 7; }, false},
      {"end_date", [](UsageReport& x) { x.end_date = "2025-03-11"; }, false},
  };
  for (const auto& c : changes) {
    UsageReport copy = r;
    c.apply(copy);
    EXPECT_EQ(independent_digest(copy) == copy.seal.digest_sha256, c.still_valid) << c.name;
  }
}

TEST(SealTest, EmptyReportIsCompleteAndUnverified) {
  Environment env("/nonexistent");
  auto r = scan_usage(std::nullopt, 7, fixed_clock());
  EXPECT_EQ(r.window_days, 7u);
  ASSERT_EQ(r.daily_series.size(), 7u);
  for (const auto& d : r.daily_series) EXPECT_EQ(d.total_tokens, 0u);
  EXPECT_EQ(r.active_days, 0u);
  EXPECT_TRUE(r.by_tool.empty());
  EXPECT_TRUE(r.by_model.empty());
  EXPECT_TRUE(r.scanned_sources.empty());
  EXPECT_EQ(r.cache_hit_ratio, 0.0);
  EXPECT_EQ(r.estimated_usd, 0.0);
  EXPECT_EQ(r.peak_hour, 23);
  EXPECT_EQ(r.persona_key, "starter");
  EXPECT_FALSE(r.seal.verified_local);
  EXPECT_EQ(r.seal.digest_sha256.size(), 64u);
  EXPECT_EQ(r.seal.digest_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_EQ(r.seal.verify_code.size(), 13u);
  EXPECT_EQ(r.seal.verify_code.substr(0, 4), "TV4-");
  EXPECT_EQ(r.seal.verify_code[8], '-');
  EXPECT_EQ(r.seal.machine_tag.size(), 13u);
  EXPECT_EQ(r.seal.machine_tag.substr(5).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

std::vector<std::string> keys(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(ReportJsonTest, MembersInRecordOrder) {
  auto j = to_json(report_of({ev("codex", "gpt-5", 10, 5, 1, 1)}));
  EXPECT_THAT(keys(j), ElementsAreArray({"window_days",
                                         "start_date",
                                         "end_date",
                                         "total_tokens",
                                         "input_tokens",
                                         "output_tokens",
                                         "cache_read_tokens",
                                         "cache_creation_tokens",
                                         "cache_hit_ratio",
                                         "estimated_usd",
                                         "active_days",
                                         "total_sessions",
                                         "total_events",
                                         "peak_hour",
                                         "hourly_histogram",
                                         "persona_key",
                                         "scanned_sources",
                                         "daily_series",
                                         "by_tool",
                                         "by_model",
                                         "seal",
                                         "capped_sources"}));
  EXPECT_EQ(j["capped_sources"], nlohmann::ordered_json::array());
  EXPECT_THAT(keys(j["daily_series"][0]), ElementsAre("date", "total_tokens", "input_tokens", "output_tokens",
                                                      "cache_read_tokens", "cache_creation_tokens"));
  EXPECT_THAT(keys(j["by_tool"][0]),
              ElementsAre("tool_id", "display_name", "total_tokens", "input_tokens", "output_tokens",
                          "cache_read_tokens", "cache_creation_tokens", "sessions", "events", "estimated_usd",
                          "share_pct"));
  EXPECT_THAT(keys(j["by_model"][0]), ElementsAre("model", "total_tokens", "share_pct"));
  EXPECT_THAT(keys(j["seal"]), ElementsAre("verify_code", "digest_sha256", "generated_at", "machine_tag",
                                           "os_label", "app_version", "verified_local"));
  EXPECT_TRUE(j["peak_hour"].is_number_unsigned());
  EXPECT_EQ(j["hourly_histogram"].size(), 24u);
  EXPECT_TRUE(j["estimated_usd"].is_number_float());
  EXPECT_TRUE(j["seal"]["verified_local"].is_boolean());
}

TEST(ReportJsonTest, CappedSourcesAreShownButNotSealed) {
  auto plain = report_of({ev("claude-code", "claude-sonnet-4", 10, 5)});
  auto capped = report_of({ev("claude-code", "claude-sonnet-4", 10, 5)}, 7, {"claude-code", "codex"});
  EXPECT_EQ(to_json(capped)["capped_sources"], nlohmann::ordered_json::array({"claude-code", "codex"}));
  EXPECT_EQ(capped.seal.digest_sha256, plain.seal.digest_sha256);
  EXPECT_EQ(capped.seal.verify_code, plain.seal.verify_code);
}

}  // namespace
}  // namespace tv4::usage_report::test
