#include "usage_report/scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "desktop/usage_report/fixture.hpp"
#include "usage_report/scan_internal.hpp"

namespace tv4::usage_report::test {
namespace {

using ::testing::ElementsAreArray;

// ---- Window and time ----

TEST(ScanWindowTest, ClampsDaysAndCountsTodayIn) {
  struct Row {
    std::uint32_t days, window;
    const char* start;
  };
  const Row rows[] = {{0, 7, "2025-03-04"},    {5, 7, "2025-03-04"},   {7, 7, "2025-03-04"},
                      {8, 8, "2025-03-03"},    {90, 90, "2024-12-11"}, {91, 90, "2024-12-11"},
                      {1000, 90, "2024-12-11"}};
  tv4::test::TempDir dir;
  Environment env(dir.path());
  for (const auto& r : rows) {
    auto w = make_window(r.days, fixed_clock());
    EXPECT_EQ(w.window_days, r.window) << r.days;
    EXPECT_EQ(w.start_date, r.start) << r.days;
    EXPECT_EQ(w.end_date, "2025-03-10") << r.days;
    EXPECT_EQ(w.mtime_cutoff.tv_sec, kNow - r.window * 86400 - 172800) << r.days;
  }
}

TEST(ScanWindowTest, CutoffIsZeroWhenTheSlackReachesBeforeTheEpoch) {
  tv4::test::TempDir dir;
  Environment env(dir.path());
  ScanClock c = fixed_clock();
  c.system_now = [] { return std::chrono::system_clock::time_point{std::chrono::seconds{86400}}; };
  auto w = make_window(7, c);
  EXPECT_EQ(w.mtime_cutoff.tv_sec, 0);
  EXPECT_EQ(w.mtime_cutoff.tv_nsec, 0);
  EXPECT_EQ(w.end_date, "1970-01-02");
}

TEST(LocalTimeTest, ConvertsInstantsToTheLocalZone) {
  struct Row {
    const char* tz;
    const char* text;
    std::optional<DayAndHour> want;
  };
  const Row rows[] = {
      {"UTC", "2025-03-09T23:30:00Z", DayAndHour{"2025-03-09", 23}},
      {"Etc/GMT-2", "2025-03-09T23:30:00Z", DayAndHour{"2025-03-10", 1}},
      {"Asia/Kathmandu", "2025-03-09T23:30:00Z", DayAndHour{"2025-03-10", 5}},
      {"Asia/Kathmandu", "2025-03-09T18:14:59Z", DayAndHour{"2025-03-09", 23}},
      {"Asia/Kathmandu", "2025-03-09T18:15:00Z", DayAndHour{"2025-03-10", 0}},
      // Berlin: CET (+01:00) in winter, CEST (+02:00) from 2025-03-30 01:00 UTC.
      {"Europe/Berlin", "2025-03-09T23:30:00Z", DayAndHour{"2025-03-10", 0}},
      {"Europe/Berlin", "2025-03-30T00:59:59Z", DayAndHour{"2025-03-30", 1}},
      {"Europe/Berlin", "2025-03-30T01:00:00Z", DayAndHour{"2025-03-30", 3}},
      {"Europe/Berlin", "2025-07-01T22:30:00Z", DayAndHour{"2025-07-02", 0}},
      {"Europe/Berlin", "2025-10-26T00:30:00Z", DayAndHour{"2025-10-26", 2}},
      {"Europe/Berlin", "2025-10-26T01:30:00Z", DayAndHour{"2025-10-26", 2}},
      // Offsets and the accepted spellings.
      {"UTC", "2025-03-10T01:30:00+02:00", DayAndHour{"2025-03-09", 23}},
      {"UTC", "2025-03-09T20:30:00-03:30", DayAndHour{"2025-03-10", 0}},
      {"UTC",
       "2025-03-09T20:30:00\xE2\x88\x92"
       "03:30",
       DayAndHour{"2025-03-10", 0}},
      {"UTC", "2025-03-09 23:30:00z", DayAndHour{"2025-03-09", 23}},
      {"UTC", "2025-03-09t23:30:00.5Z", DayAndHour{"2025-03-09", 23}},
      {"UTC", "2025-03-09T23:30:00.123456789012Z", DayAndHour{"2025-03-09", 23}},
      {"UTC", "  2025-03-09T23:30:00Z \n", DayAndHour{"2025-03-09", 23}},
      {"UTC", "2016-12-31T23:59:60Z", DayAndHour{"2016-12-31", 23}},
      {"UTC", "2024-02-29T10:00:00Z", DayAndHour{"2024-02-29", 10}},
      // Refused.
      {"UTC", "2025-03-09T23:30:00", std::nullopt},
      {"UTC", "2025-03-09T23:30Z", std::nullopt},
      {"UTC", "2025-03-09T23:30:00.Z", std::nullopt},
      {"UTC", "2025-02-29T10:00:00Z", std::nullopt},
      {"UTC", "2025-13-01T10:00:00Z", std::nullopt},
      {"UTC", "2025-03-09T24:00:00Z", std::nullopt},
      {"UTC", "2025-03-09T23:30:61Z", std::nullopt},
      {"UTC", "2025-03-09T23:30:00+0200", std::nullopt},
      {"UTC", "2025-03-09T23:30:00+24:00", std::nullopt},
      {"UTC", "2025-03-09T23:30:00Z trailing", std::nullopt},
      {"UTC", "2025-03-09X23:30:00Z", std::nullopt},
      {"UTC", "", std::nullopt},
  };
  tv4::test::TempDir dir;
  for (const auto& r : rows) {
    Environment env(dir.path(), {}, r.tz);
    EXPECT_EQ(local_day_and_hour(r.text), r.want) << r.tz << " " << r.text;
  }
}

TEST(LocalTimeTest, ReadsEpochSecondsAndMilliseconds) {
  struct Row {
    const char* tz;
    std::int64_t value;
    std::optional<DayAndHour> want;
  };
  const Row rows[] = {
      {"UTC", 1'700'000'000'000, DayAndHour{"2023-11-14", 22}},
      {"UTC", 1'700'000'000, DayAndHour{"2023-11-14", 22}},
      {"UTC", 100'000'000'000, DayAndHour{"5138-11-16", 9}},
      {"UTC", 100'000'000'001, DayAndHour{"1973-03-03", 9}},
      {"UTC", -1, DayAndHour{"1969-12-31", 23}},
      {"Etc/GMT-2", 1'741'563'000, DayAndHour{"2025-03-10", 1}},
      {"Asia/Kathmandu", 1'741'563'000'000, DayAndHour{"2025-03-10", 5}},
      {"Europe/Berlin", 1'743'296'400, DayAndHour{"2025-03-30", 3}},
      {"Europe/Berlin", 1'751'409'000, DayAndHour{"2025-07-02", 0}},
      {"UTC", std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {"UTC", std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  tv4::test::TempDir dir;
  for (const auto& r : rows) {
    Environment env(dir.path(), {}, r.tz);
    EXPECT_EQ(epoch_day_and_hour(r.value), r.want) << r.tz << " " << r.value;
  }
}

TEST(TextTest, CutsModelsByCharactersAndTrimsUnicodeSpace) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xE6\xA8\xA1";  // three bytes each
  EXPECT_EQ(cut_chars(cjk).size(), 96u * 3);
  EXPECT_EQ(cut_chars("short"), "short");
  EXPECT_EQ(trim_space("\xE3\x80\x80 x\xC2\xA0\t"), "x");
  EXPECT_FALSE(is_valid_utf8("\xC0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("abc\xE6\xA8"));
  EXPECT_TRUE(is_valid_utf8("abcdefgh\xF0\x9F\x98\x80"));
}

// ---- Claude Code, and the machinery every source shares ----

std::string claude(std::string_view ts, std::string_view req, std::string_view id, int in, int out,
                   int cr = 0, int cw = 0, std::string_view model = "\"claude-sonnet-4\"") {
  std::string ids;
  if (!req.empty()) ids += fmt::format(R"("requestId":"{}",)", req);
  std::string mid = id.empty() ? "" : fmt::format(R"("id":"{}",)", id);
  return fmt::format(
      R"({{"type":"assistant",{}"timestamp":"{}","message":{{{}"model":{},"usage":{{"input_tokens":{},"output_tokens":{},"cache_read_input_tokens":{},"cache_creation_input_tokens":{}}}}}}})"
      "\n",
      ids, ts, mid, model, in, out, cr, cw);
}

std::string chomp(std::string s) {
  s.pop_back();
  return s;
}

const char* kProj = ".claude/projects/p/s1.jsonl";

std::string codex_last_line(std::string_view ts, int in, int cached, int out) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}}}})"
      "\n",
      ts, in, cached, out);
}

std::string padded_line(std::size_t total) {
  // A valid Claude Code line of exactly `total` bytes, newline included.
  std::string head =
      R"({"type":"assistant","timestamp":"2025-03-10T08:00:00Z","message":{"id":"big","usage":{"input_tokens":1}},"pad":")";
  std::string tail = "\"}\n";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

TEST(ClaudeSourceTest, CountsUsageRecordsOncePerReply) {
  const std::string ev = "2025-03-10 8 claude-code claude-sonnet-4 s1 ";
  std::vector<Case> cases = {
      {"one record",
       {{kProj, claude("2025-03-10T08:00:00Z", "r", "m", 10, 5, 3, 2)}},
       {ev + "10/5/3/2 0"},
       {"claude-code"}},
      {"a streamed reply counts once at its largest output, the first line that reached it",
       {{kProj, claude("2025-03-10T08:00:00Z", "r", "m", 1, 5) +
                    claude("2025-03-10T08:00:00Z", "r", "m", 1, 40, 7) +
                    claude("2025-03-10T08:00:00Z", "r", "m", 1, 40, 99)}},
       {ev + "1/40/7/0 0"},
       {"claude-code"}},
      {"the reply is also merged across files",
       {{kProj, claude("2025-03-10T08:00:00Z", "r", "m", 1, 5)},
        {".claude/projects/q/s2.jsonl", claude("2025-03-10T09:00:00Z", "r", "m", 1, 9)}},
       {"2025-03-10 9 claude-code claude-sonnet-4 s2 1/9/0/0 0"},
       {"claude-code"}},
      {"records without any id are all counted",
       {{kProj, claude("2025-03-10T08:00:00Z", "", "", 1, 2) + claude("2025-03-10T08:00:00Z", "", "", 1, 2)}},
       {ev + "1/2/0/0 0", ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"only a request id still keys the record",
       {{kProj,
         claude("2025-03-10T08:00:00Z", "r", "", 1, 2) + claude("2025-03-10T08:00:00Z", "r", "", 1, 2)}},
       {ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"a synthetic model is skipped after trimming, a missing one falls back",
       {{kProj, claude("2025-03-10T08:00:00Z", "a", "1", 1, 2, 0, 0, R"(" <synthetic> ")") +
                    claude("2025-03-10T08:00:00Z", "b", "2", 1, 2, 0, 0, "7")}},
       {"2025-03-10 8 claude-code (claude) s1 1/2/0/0 0"},
       {"claude-code"}},
      {"records outside the window do not name the source",
       {{kProj,
         claude("2025-03-03T23:59:59Z", "a", "1", 1, 2) + claude("2025-03-11T00:00:00Z", "b", "2", 1, 2)}},
       {},
       {}},
      {"the window's first day counts",
       {{kProj, claude("2025-03-04T00:00:00Z", "a", "1", 1, 2)}},
       {"2025-03-04 0 claude-code claude-sonnet-4 s1 1/2/0/0 0"},
       {"claude-code"}},
      {"zero, negative, fractional and text counts are zero",
       {{kProj,
         claude("2025-03-10T08:00:00Z", "a", "1", 0, 0) +
             R"({"type":"assistant","timestamp":"2025-03-10T08:00:00Z","message":{"id":"2","usage":{"input_tokens":-5,"output_tokens":2.0,"cache_read_input_tokens":"9","cache_creation_input_tokens":4}}})"
             "\n"}},
       {"2025-03-10 8 claude-code (claude) s1 0/0/0/4 0"},
       {"claude-code"}},
      {"broken, blank, non-UTF-8 and other lines are skipped and reading goes on",
       {{kProj,
         std::string("not json \"assistant\" \"usage\"\n\n   \n") +
             "{\"type\":\"assistant\",\"x\":\"\xFF\",\"usage\":1}\n" +
             R"({"type":"user","timestamp":"2025-03-10T08:00:00Z","message":{"usage":{"input_tokens":5}},"t":"assistant"})"
             "\n" +
             claude("2025-03-10T08:00:00Z", "a", "1", 1, 2).substr(0, 40) + "\n" +
             claude("bad", "b", "2", 1, 2) + claude("2025-03-10T08:00:00Z", "c", "3", 1, 2)}},
       {ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"a last line without a newline is read",
       {{kProj, claude("2025-03-10T08:00:00Z", "a", "1", 1, 2) +
                    chomp(claude("2025-03-10T08:00:00Z", "b", "2", 3, 4))}},
       {ev + "1/2/0/0 0", ev + "3/4/0/0 0"},
       {"claude-code"}},
      {"a line of exactly 2 MiB with its newline is read",
       {{kProj, padded_line(2'097'152) + claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)}},
       {"2025-03-10 8 claude-code (claude) s1 1/0/0/0 0", ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"one byte more and it is skipped, the next line is read",
       {{kProj, padded_line(2'097'153) + claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)}},
       {ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"a file older than the window plus two days is not opened",
       {{kProj, claude("2025-03-10T08:00:00Z", "a", "1", 1, 2), 9 * 86400 + 1},
        {".claude/projects/p/s2.jsonl", claude("2025-03-10T08:00:00Z", "b", "2", 1, 2), 9 * 86400}},
       {"2025-03-10 8 claude-code claude-sonnet-4 s2 1/2/0/0 0"},
       {"claude-code"}},
      {"links to files and directories are not followed",
       {{"elsewhere/d/s1.jsonl", claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)},
        {".claude/projects/file.jsonl", "", 0, "elsewhere/d/s1.jsonl"},
        {".claude/projects/dir", "", 0, "elsewhere/d"}},
       {},
       {}},
      {"the extension is compared ignoring case; other extensions are not read",
       {{".claude/projects/p/s1.JSONL", claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)},
        {".claude/projects/p/s2.json", claude("2025-03-10T08:00:00Z", "b", "2", 1, 2)}},
       {ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"files six levels down are found, seven are not",
       {{".claude/projects/1/2/3/4/5/6/s1.jsonl", claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)},
        {".claude/projects/1/2/3/4/5/6/7/s2.jsonl", claude("2025-03-10T08:00:00Z", "b", "2", 1, 2)}},
       {ev + "1/2/0/0 0"},
       {"claude-code"}},
      {"every root is read: ~/.config and each listed CLAUDE_CONFIG_DIR",
       {{".config/claude/projects/s1.jsonl", claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)},
        {"a/projects/x/s1.jsonl", claude("2025-03-10T08:00:00Z", "b", "2", 1, 2)},
        {"b/projects/s1.jsonl", claude("2025-03-10T08:00:00Z", "c", "3", 1, 2)}},
       {ev + "1/2/0/0 0", ev + "1/2/0/0 0", ev + "1/2/0/0 0"},
       {"claude-code"},
       {{"CLAUDE_CONFIG_DIR", " {home}/a , ,  {home}/b "}}},
  };
  for (const auto& c : cases) {
    tv4::test::TempDir dir;
    auto result = run_case(dir, c);
    EXPECT_THAT(shown(result.events), ElementsAreArray(sorted(c.events))) << c.name;
    EXPECT_THAT(result.scanned_sources, ElementsAreArray(c.sources)) << c.name;
  }
}

// The 1,500-file cap is shared by a source's roots and keeps the newest
// files: every candidate is listed first, then the newest are read.
TEST(ScanTest, ReadsTheNewestFilesOfASourceAndSaysWhenItCapped) {
  struct Row {
    int files;
    bool capped;
  };
  for (const Row& row : {Row{1499, false}, Row{1500, true}, Row{2000, true}}) {
    tv4::test::TempDir dir;
    std::vector<File> files;
    // File i is i minutes old and counts i + 1 input tokens; the roots take
    // turns so that neither holds all the newest.
    for (int i = 0; i < row.files; ++i) {
      const char* root = i % 2 == 0 ? ".config/claude/projects/p" : ".claude/projects/p";
      files.push_back({fmt::format("{}/f{}.jsonl", root, i),
                       claude("2025-03-10T08:00:00Z", fmt::format("r{}", i), "m", i + 1, 1), 60 * i});
    }
    write_files(dir.path(), files);
    Environment env(dir.path());
    auto result = scan_logs(dir.path().string(), 7, fixed_clock());
    std::vector<std::uint64_t> inputs;
    for (const auto& e : result.events) inputs.push_back(e.input_tokens);
    std::sort(inputs.begin(), inputs.end());
    const int kept = std::min(row.files, 1500);
    ASSERT_EQ(inputs.size(), static_cast<std::size_t>(kept)) << row.files;
    EXPECT_EQ(inputs.front(), 1u) << row.files;
    EXPECT_EQ(inputs.back(), static_cast<std::uint64_t>(kept)) << row.files;
    EXPECT_EQ(result.capped_sources,
              row.capped ? std::vector<std::string>{"claude-code"} : std::vector<std::string>{})
        << row.files;
  }
}

TEST(ScanTest, NoHomeRunsNoSource) {
  tv4::test::TempDir dir;
  write_files(
      dir.path(),
      {{"codex/sessions/s.jsonl",
        R"({"timestamp":"2025-03-10T08:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5,"output_tokens":1}}}})"
        "\n"},
       {"oc/agents/a/sessions/s.jsonl", R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":5}})"
                                        "\n"}});
  Environment env(dir.path(), {{"CODEX_HOME", "{home}/codex"}, {"OPENCLAW_DIR", "{home}/oc"}});
  // The variables alone do yield events with a home.
  EXPECT_EQ(scan_logs(dir.path().string(), 7, fixed_clock()).events.size(), 2u);
  for (std::optional<std::string> home :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t"}}) {
    auto r = scan_logs(home, 7, fixed_clock());
    EXPECT_TRUE(r.events.empty());
    EXPECT_TRUE(r.scanned_sources.empty());
    EXPECT_EQ(r.window.window_days, 7u);
  }
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{"  "}}) {
    tv4::test::ScopedEnv home("HOME", value);
    EXPECT_EQ(home_from_env(), std::nullopt);
  }
  tv4::test::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(home_from_env(), dir.path().string());
}

TEST(ScanTest, BudgetStopsReadingAndKeepsEarlierEvents) {
  tv4::test::TempDir dir;
  std::string lines;
  for (int i = 1; i <= 5000; ++i) lines += claude("2025-03-10T08:00:00Z", "r", fmt::format("{}", i), i, 1);
  write_files(
      dir.path(),
      {{kProj, lines},
       {".codex/sessions/s.jsonl",
        R"({"timestamp":"2025-03-10T08:00:00Z","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5,"output_tokens":1}}}})"
        "\n"}});
  Environment env(dir.path());
  struct Row {
    const char* name;
    std::int64_t step_ms;    // the clock advances this much per reading
    std::int64_t budget_ms;  // the budget
    bool all;                // everything read
  };
  const Row rows[] = {
      {"a clock that stands still never runs out, even with no budget", 0, 0, true},
      {"a budget larger than the scan", 1, 1'000'000, true},
      {"the default budget runs out part-way through the first file", 1, 3500, false},
  };
  for (const auto& r : rows) {
    auto ticks = std::make_shared<std::int64_t>(0);
    ScanClock c = fixed_clock();
    c.budget = std::chrono::milliseconds{r.budget_ms};
    c.steady_now = [ticks, step = r.step_ms] {
      return std::chrono::steady_clock::time_point{std::chrono::milliseconds{(*ticks)++ * step}};
    };
    auto result = scan_logs(dir.path().string(), 7, c);
    std::vector<std::uint64_t> claude_inputs;
    bool codex = false;
    for (const auto& e : result.events) {
      if (e.tool_id == "claude-code") claude_inputs.push_back(e.input_tokens);
      if (e.tool_id == "codex") codex = true;
    }
    std::sort(claude_inputs.begin(), claude_inputs.end());
    if (r.all) {
      EXPECT_EQ(claude_inputs.size(), 5000u) << r.name;
      EXPECT_TRUE(codex) << r.name;
      continue;
    }
    // What was read is the file's beginning, and nothing after the budget.
    ASSERT_FALSE(claude_inputs.empty()) << r.name;
    EXPECT_LT(claude_inputs.size(), 5000u) << r.name;
    for (std::size_t i = 0; i < claude_inputs.size(); ++i) EXPECT_EQ(claude_inputs[i], i + 1) << r.name;
    EXPECT_FALSE(codex) << r.name;
    EXPECT_THAT(result.scanned_sources, ElementsAreArray({"claude-code"})) << r.name;
  }
}

// Runs `fn` on a thread of its own; false when it did not finish within five
// seconds, after a writer opened `fifo` to set a reader that waits on it free.
template <typename F>
bool finishes_despite(const fs::path& fifo, F fn) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w >= 0) ::close(w);
  done.wait();
  return false;
}

TEST(ScanTest, AFifoInPlaceOfALogIsNeitherWaitedForNorRead) {
  tv4::test::TempDir dir;
  write_files(dir.path(), {{kProj, claude("2025-03-10T08:00:00Z", "a", "1", 1, 2)}});
  // One put where a walked log was (as if swapped in after the walk), one
  // where Cline keeps a task's messages (read without a walk).
  const fs::path swapped = dir / "swapped.jsonl";
  const fs::path task =
      dir / ".config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks/t1/ui_messages.json";
  fs::create_directories(task.parent_path());
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(task.c_str(), 0600), 0);
  ScanClock clock = fixed_clock();
  detail::Budget budget(clock, {});
  int lines = 0;
  EXPECT_TRUE(finishes_despite(
      swapped, [&] { detail::for_each_line(swapped, budget, {}, {}, [&](std::string_view) { ++lines; }); }));
  EXPECT_EQ(lines, 0);
  std::optional<std::string> whole = "";
  EXPECT_TRUE(finishes_despite(swapped, [&] { whole = detail::read_whole_file(swapped); }));
  EXPECT_EQ(whole, std::nullopt);
  Environment env(dir.path());
  ScanResult result;
  EXPECT_TRUE(finishes_despite(task, [&] { result = scan_logs(dir.path().string(), 7, fixed_clock()); }));
  EXPECT_THAT(shown(result.events),
              ElementsAreArray({"2025-03-10 8 claude-code claude-sonnet-4 s1 1/2/0/0 0"}));
}

TEST(ScanTest, ASparseLineOfThreeGigabytesIsSkippedWithinTheBudget) {
  tv4::test::TempDir dir;
  write_files(dir.path(), {{".codex/sessions/r1.jsonl", codex_last_line("2025-03-10T08:00:00Z", 10, 0, 1)}});
  // A record, a line of three billion zero bytes that the file system keeps
  // as a hole, and a record after it; the file is the newest, read first.
  const fs::path big = dir / kProj;
  fs::create_directories(big.parent_path());
  {
    const std::string first = claude("2025-03-10T08:00:00Z", "a", "1", 1, 2);
    const std::string after = "\n" + claude("2025-03-10T09:00:00Z", "b", "2", 3, 4);
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 3'000'000'000LL), static_cast<ssize_t>(after.size()));
    ::close(fd);
  }
  Environment env(dir.path());
  ScanClock clock = fixed_clock();
  clock.steady_now = [] { return std::chrono::steady_clock::now(); };
  auto started = std::chrono::steady_clock::now();
  auto result = scan_logs(dir.path().string(), 7, clock);
  EXPECT_LT(std::chrono::steady_clock::now() - started, clock.budget);
  EXPECT_THAT(shown(result.events),
              ElementsAreArray({"2025-03-10 8 claude-code claude-sonnet-4 s1 1/2/0/0 0",
                                "2025-03-10 8 codex (codex) r1 10/1/0/0 0",
                                "2025-03-10 9 claude-code claude-sonnet-4 s1 3/4/0/0 0"}));
}

// ---- Codex ----

std::string codex_total(std::string_view ts, int in, int cached, int out) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}}}})"
      "\n",
      ts, in, cached, out);
}

std::string codex_last(std::string_view ts, int in, int cached, int out) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}}}}}})"
      "\n",
      ts, in, cached, out);
}

// A token_count event with running totals and the turn's own usage, as
// Codex writes it now: {input, cached, output} each.
std::string codex_both(std::string_view ts, std::array<int, 3> total, std::array<int, 3> last) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}},"last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}},"rate_limits":{{"primary":{{"used_percent":7}}}}}}}})"
      "\n",
      ts, total[0], total[1], total[2], last[0], last[1], last[2]);
}

std::string codex_meta(std::string_view ts, std::string_view id, std::string_view extra = "") {
  return fmt::format(R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}"{}}}}})"
                     "\n",
                     ts, id, extra);
}

TEST(CodexSourceTest, CountsEachTurnOnceThroughRefreshesAndForks) {
  // The parent's own file, and what a fork made at 09:00:00 copies of it.
  const std::string parent_history = codex_both("2025-03-10T08:00:00Z", {100, 0, 10}, {100, 0, 10}) +
                                     codex_both("2025-03-10T08:30:00Z", {300, 40, 30}, {200, 40, 20});
  const std::string parent = codex_meta("2025-03-10T07:59:00Z", "parent-1") + parent_history;
  const std::string fork_of_parent = R"(,"forked_from_id":"parent-1")";
  const std::string own_turns =
      R"({"timestamp":"2025-03-10T09:00:05Z","type":"turn_context","payload":{"model":"gpt-5"}})"
      "\n" +
      codex_both("2025-03-10T09:00:10Z", {350, 40, 35}, {50, 0, 5});
  const std::vector<std::string> parent_events = {"2025-03-10 8 codex (codex) parent-1 100/10/0/0 0",
                                                  "2025-03-10 8 codex (codex) parent-1 160/20/40/0 0"};
  auto with_parent = [&](std::vector<std::string> more) {
    more.insert(more.end(), parent_events.begin(), parent_events.end());
    return more;
  };
  std::string restamped = parent_history;
  for (std::size_t at; (at = restamped.find("08:00:00Z")) != std::string::npos;)
    restamped.replace(at, 9, "09:00:00.4Z");
  for (std::size_t at; (at = restamped.find("08:30:00Z")) != std::string::npos;)
    restamped.replace(at, 9, "09:00:00.4Z");
  std::vector<Case> cases = {
      {"a refresh of the rate limits sends the same totals again: the turn counts once",
       {{".codex/sessions/r1.jsonl", codex_both("2025-03-10T08:00:00Z", {100, 0, 10}, {100, 0, 10}) +
                                         codex_both("2025-03-10T08:00:04Z", {100, 0, 10}, {100, 0, 10}) +
                                         codex_both("2025-03-10T08:01:00Z", {150, 0, 15}, {50, 0, 5}) +
                                         codex_both("2025-03-10T08:01:09Z", {150, 0, 15}, {50, 0, 5})}},
       {"2025-03-10 8 codex (codex) r1 100/10/0/0 0", "2025-03-10 8 codex (codex) r1 50/5/0/0 0"},
       {"codex"}},
      {"where totals are given their growth counts, not the turn's own figure",
       {{".codex/sessions/r1.jsonl", codex_both("2025-03-10T08:00:00Z", {100, 0, 10}, {100, 0, 10}) +
                                         codex_both("2025-03-10T08:01:00Z", {180, 0, 12}, {999, 0, 99})}},
       {"2025-03-10 8 codex (codex) r1 100/10/0/0 0", "2025-03-10 8 codex (codex) r1 80/2/0/0 0"},
       {"codex"}},
      {"a fork's copy of its parent's history, with the parent's times, counts nothing",
       {{".codex/sessions/p.jsonl", parent},
        {".codex/sessions/f.jsonl", codex_meta("2025-03-10T09:00:00.2Z", "fork-1", fork_of_parent) +
                                        codex_meta("2025-03-10T07:59:00Z", "parent-1") + parent_history +
                                        own_turns}},
       with_parent({"2025-03-10 9 codex gpt-5 fork-1 50/5/0/0 0"}),
       {"codex"}},
      {"so does a copy stamped with the second the fork was made",
       {{".codex/sessions/p.jsonl", parent},
        {".codex/sessions/f.jsonl", codex_meta("2025-03-10T09:00:00.2Z", "fork-1", fork_of_parent) +
                                        codex_meta("2025-03-10T09:00:00.3Z", "parent-1") + restamped +
                                        own_turns}},
       with_parent({"2025-03-10 9 codex gpt-5 fork-1 50/5/0/0 0"}),
       {"codex"}},
      {"a subagent naming its parent thread is a fork too",
       {{".codex/sessions/f.jsonl",
         codex_meta("2025-03-10T09:00:00Z", "sub-1",
                    R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"parent-1"}}})") +
             parent_history + own_turns}},
       {"2025-03-10 9 codex gpt-5 sub-1 50/5/0/0 0"},
       {"codex"}},
      {"a fork's first totals are its baseline; a file that is no fork counts its first turn",
       {{".codex/sessions/f.jsonl", codex_meta("2025-03-10T09:00:00Z", "fork-1", fork_of_parent) + own_turns +
                                        codex_both("2025-03-10T09:01:00Z", {390, 40, 38}, {40, 0, 3})},
        {".codex/sessions/n.jsonl", codex_meta("2025-03-10T09:00:00Z", "own-1") + own_turns}},
       {"2025-03-10 9 codex gpt-5 fork-1 40/3/0/0 0", "2025-03-10 9 codex gpt-5 own-1 50/5/0/0 0"},
       {"codex"}},
  };
  for (const auto& c : cases) {
    tv4::test::TempDir dir;
    auto result = run_case(dir, c);
    EXPECT_THAT(shown(result.events), ElementsAreArray(sorted(c.events))) << c.name;
    EXPECT_THAT(result.scanned_sources, ElementsAreArray(c.sources)) << c.name;
  }
}

TEST(CodexSourceTest, CountsTokenSnapshots) {
  const std::string meta =
      R"({"timestamp":"2025-03-10T07:00:00Z","type":"session_meta","payload":{"id":"sess-1","model":" gpt-5-codex "}})"
      "\n";
  std::vector<Case> cases = {
      {"cached input beyond input leaves no uncached input",
       {{".codex/sessions/2025/03/10/r1.jsonl", codex_last("2025-03-10T08:00:00Z", 1000, 1200, 7)}},
       {"2025-03-10 8 codex (codex) r1 0/7/1200/0 0"},
       {"codex"}},
      {"running totals count their growth; a counter going down takes a new baseline",
       {{".codex/sessions/r1.jsonl", codex_total("2025-03-10T08:00:00Z", 100, 10, 5) +
                                         codex_total("2025-03-10T08:01:00Z", 250, 60, 9) +
                                         codex_total("2025-03-10T08:02:00Z", 200, 60, 12) +
                                         codex_total("2025-03-10T08:03:00Z", 300, 40, 20)}},
       {"2025-03-10 8 codex (codex) r1 100/4/50/0 0", "2025-03-10 8 codex (codex) r1 100/8/0/0 0"},
       {"codex"}},
      {"totals start afresh in every file",
       {{".codex/sessions/r1.jsonl", codex_total("2025-03-10T08:00:00Z", 100, 0, 5)},
        {".codex/sessions/r2.jsonl", codex_total("2025-03-10T08:00:00Z", 300, 0, 9)}},
       {},
       {}},
      {"session and model come from the metadata lines",
       {{".codex/sessions/r1.jsonl",
         meta + codex_last("2025-03-10T08:00:00Z", 10, 0, 1) +
             R"({"timestamp":"2025-03-10T08:30:00Z","type":"turn_context","model":"o3","payload":{"cwd":"/"}})"
             "\n" +
             codex_last("2025-03-10T09:00:00Z", 20, 5, 2)}},
       {"2025-03-10 8 codex gpt-5-codex sess-1 10/1/0/0 0", "2025-03-10 9 codex o3 sess-1 15/2/5/0 0"},
       {"codex"}},
      {"an archived copy of a session counts once",
       {{".codex/sessions/2025/r1.jsonl", meta + codex_last("2025-03-10T08:00:00Z", 10, 0, 1)},
        {".codex/archived_sessions/r1.jsonl", meta + codex_last("2025-03-10T08:00:00Z", 10, 0, 1)}},
       {"2025-03-10 8 codex gpt-5-codex sess-1 10/1/0/0 0"},
       {"codex"}},
      {"a snapshot without a usable timestamp does not move the baseline; one outside the window does",
       {{".codex/sessions/r1.jsonl", codex_total("2025-03-10T08:00:00Z", 100, 0, 5) +
                                         codex_total("no time", 150, 0, 6) +
                                         codex_total("2025-03-01T08:00:00Z", 170, 0, 7) +
                                         codex_total("2025-03-10T09:00:00Z", 200, 0, 8)}},
       {"2025-03-10 9 codex (codex) r1 30/1/0/0 0"},
       {"codex"}},
      {"CODEX_HOME's sessions are read too",
       {{"ch/sessions/r9.jsonl", codex_last("2025-03-10T08:00:00Z", 3, 0, 1)}},
       {"2025-03-10 8 codex (codex) r9 3/1/0/0 0"},
       {"codex"},
       {{"CODEX_HOME", "  {home}/ch "}}},
  };
  for (const auto& c : cases) {
    tv4::test::TempDir dir;
    auto result = run_case(dir, c);
    EXPECT_THAT(shown(result.events), ElementsAreArray(sorted(c.events))) << c.name;
    EXPECT_THAT(result.scanned_sources, ElementsAreArray(c.sources)) << c.name;
  }
}

// ---- OpenClaw ----

TEST(OpenClawSourceTest, CountsUsageOfMessagesAndLines) {
  const char* f = ".openclaw/agents/main/sessions/o1.jsonl";
  std::vector<Case> cases = {
      {"message usage with its stated cost",
       {{f,
         R"({"timestamp":"2025-03-10T08:00:00Z","message":{"model":"kimi-k2","responseId":"x","usage":{"input":10,"output":4,"cacheRead":3,"cacheWrite":2,"cost":{"total":0.25}}}})"
         "\n"}},
       {"2025-03-10 8 openclaw kimi-k2 o1 10/4/3/2 0.25"},
       {"openclaw"}},
      {"top-level usage, epoch milliseconds in the message, negative cost counts 0",
       {{f,
         R"({"message":{"timestamp":1741593600000},"model":"m2","usage":{"prompt_tokens":7,"completion_tokens":2,"cost":-1}})"
         "\n"}},
       {"2025-03-10 8 openclaw m2 o1 7/2/0/0 0"},
       {"openclaw"}},
      {"the first field present wins even when it is not a number",
       {{f,
         R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":"12","input_tokens":50,"output_tokens":3}})"
         "\n"}},
       {"2025-03-10 8 openclaw (openclaw) o1 0/3/0/0 0"},
       {"openclaw"}},
      {"the same identity and counts once; no identity, no de-duplication",
       {{f, std::string(R"({"timestamp":"2025-03-10T08:00:00Z","id":"a","usage":{"input":1,"output":1}})"
                        "\n") +
                R"({"timestamp":"2025-03-10T08:00:00Z","id":"a","usage":{"input":1,"output":1}})"
                "\n"
                R"({"timestamp":"2025-03-10T08:00:00Z","id":"a","usage":{"input":1,"output":2}})"
                "\n"
                R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":5}})"
                "\n"
                R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":5}})"
                "\n"}},
       {"2025-03-10 8 openclaw (openclaw) o1 1/1/0/0 0", "2025-03-10 8 openclaw (openclaw) o1 1/2/0/0 0",
        "2025-03-10 8 openclaw (openclaw) o1 5/0/0/0 0", "2025-03-10 8 openclaw (openclaw) o1 5/0/0/0 0"},
       {"openclaw"}},
      {"a message model that is not text falls back; no time skips",
       {{f,
         R"({"timestamp":"2025-03-10T08:00:00Z","model":"top","message":{"model":null,"usage":{"output":1}}})"
         "\n"
         R"({"message":{"usage":{"output":1}}})"
         "\n"}},
       {"2025-03-10 8 openclaw (openclaw) o1 0/1/0/0 0"},
       {"openclaw"}},
      {"other roots and OPENCLAW_DIR; sessions deeper than two levels are not read",
       {{".clawdbot/agents/a/sessions/x/o2.jsonl",
         R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":1}})"
         "\n"},
        {"oc/agents/b/sessions/o3.jsonl", R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":2}})"
                                          "\n"},
        {".moltbot/agents/c/sessions/1/2/3/o4.jsonl",
         R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":3}})"
         "\n"},
        {".openclaw/sessions/o5.jsonl", R"({"timestamp":"2025-03-10T08:00:00Z","usage":{"input":4}})"
                                        "\n"}},
       {"2025-03-10 8 openclaw (openclaw) o2 1/0/0/0 0", "2025-03-10 8 openclaw (openclaw) o3 2/0/0/0 0"},
       {"openclaw"},
       {{"OPENCLAW_DIR", " {home}/oc "}}},
  };
  for (const auto& c : cases) {
    tv4::test::TempDir dir;
    auto result = run_case(dir, c);
    EXPECT_THAT(shown(result.events), ElementsAreArray(sorted(c.events))) << c.name;
    EXPECT_THAT(result.scanned_sources, ElementsAreArray(c.sources)) << c.name;
  }
}

}  // namespace
}  // namespace tv4::usage_report::test
