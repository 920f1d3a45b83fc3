// Tool-call outcomes, the result budgets and the activity lines.
#include "agent/driver/outcome.hpp"

#include <gtest/gtest.h>

#include "agent/contract/error_value.hpp"
#include "agent/redact/fit.hpp"
#include "agent/redact/redact.hpp"
#include "http/channel.hpp"

namespace {

using nlohmann::json;
using namespace tv4::agent::driver;
using tv4::agent::redact::result_size;

std::size_t chars(const std::string& s) { return tv4::agent::redact::char_count(s); }

json listing(std::size_t n) {
  json entries = json::array();
  // With its two quotes and a comma each entry takes 23 characters of JSON, so 1000 entries come
  // to about 23000, far beyond the 8000 budget.
  for (std::size_t i = 0; i < n; ++i) entries.push_back(fmt::format("entry-{:014}", i));  // 20 characters
  return {{"kind", "dir_listing"}, {"entries", entries}};
}

TEST(ToolOutcome, FromExecutorResults) {
  EXPECT_EQ(outcome_from_value(json{{"kind", "dir_listing"}}).status, ToolStatus::Ok);
  const auto err =
      outcome_from_value(tv4::agent::contract::error_value("not_found", "no such file or folder"));
  EXPECT_EQ(err.status, ToolStatus::Error);
  EXPECT_EQ(outcome_from_value(ExecutorFailed{}).value["code"], "tool_failed");
  const auto timeout = outcome_from_value(ExecutorTimedOut{});
  EXPECT_EQ(timeout.status, ToolStatus::Timeout);
  // The json type sorts object keys, so the expected text has code, kind, message whatever order
  // they were set in.
  EXPECT_EQ(timeout.value.dump(),
            R"({"code":"timeout","kind":"error","message":"the tool did not finish within 15 seconds"})");
  EXPECT_EQ(error_outcome("declined", "the user did not allow this").status, ToolStatus::Declined);
  // The same status has two spellings: "ok" in the result that is sent and "done" in the activity
  // line.
  EXPECT_EQ(wire_status(ToolStatus::Ok), "ok");
  EXPECT_EQ(activity_status(ToolStatus::Ok), "done");
}

TEST(FinishResult, BudgetBoundaryAndFitRules) {
  // A string member padded so that the whole value is exactly N characters.
  auto exact = [](std::size_t n) {
    json v = {{"kind", "odd"}, {"pad", ""}};
    // The size is measured with an empty pad, and each unescaped letter adds one. The empty value
    // takes 23 characters, so a target of 8000 needs a pad of 7977.
    v["pad"] = std::string(n - result_size(v), 'a');
    return v;
  };
  std::size_t total = 0;
  auto at_limit = finish_result(total, "c1", ToolStatus::Ok, exact(8000));
  EXPECT_FALSE(at_limit.truncated);
  EXPECT_EQ(chars(at_limit.content), 8000u);
  EXPECT_EQ(total, 8000u);
  // The running total is carried from call to call and counts towards the turn cap, so each case
  // starts again from zero.
  total = 0;
  auto over = finish_result(total, "c2", ToolStatus::Ok, exact(8001));
  EXPECT_TRUE(over.truncated);
  // This kind has no rule for shortening it, so the whole value is replaced by an error value. The
  // status still tells how the tool itself ended.
  EXPECT_EQ(over.status, "ok");
  EXPECT_EQ(over.content,
            R"({"code":"result_too_large","kind":"error","message":"the result is too large to send"})");

  total = 0;
  auto dir = finish_result(total, "c3", ToolStatus::Ok, listing(1000));
  EXPECT_TRUE(dir.truncated);
  const json kept = json::parse(dir.content);
  EXPECT_LE(chars(dir.content), 8000u);
  EXPECT_TRUE(kept["truncated"].get<bool>());
  // The longest prefix: one more entry (22 characters with its comma) would not fit.
  EXPECT_GT(chars(dir.content) + 23, 8000u);
  EXPECT_EQ(kept["entries"][0], "entry-00000000000000");
}

TEST(FitResult, TextCutsCountCharactersNotBytes) {
  std::string lines;
  while (lines.size() < 20000) lines += "short line of text\n";
  // The line count is wrong on purpose: the text has 1053 lines of 19 characters. The check below
  // passes only if fitting counts the lines it kept.
  json text = {{"kind", "file_text"}, {"content", lines}, {"lines", 9999}};
  tv4::agent::redact::fit_result(text);
  const std::string& content = text["content"].get_ref<const std::string&>();
  EXPECT_TRUE(content.ends_with("\n"));
  EXPECT_EQ(text["lines"], std::count(content.begin(), content.end(), '\n'));
  EXPECT_LE(result_size(text), 8000u);

  std::string tail;
  // Numbered lines make each part of the text unique, so the checks below prove that the end of
  // the output is kept and not just some similar stretch.
  for (int i = 0; tail.size() < 50000; ++i) tail += fmt::format("line {}\n", i);
  json tmpl = {{"kind", "template_result"}, {"output", tail}, {"exit_code", 0}};
  tv4::agent::redact::fit_result(tmpl);
  const std::string& out = tmpl["output"].get_ref<const std::string&>();
  EXPECT_TRUE(out.starts_with("line "));
  EXPECT_TRUE(tail.ends_with(out));
  EXPECT_NE(tail.find("\n" + out), std::string::npos);  // starts at a line boundary

  json diag = {{"kind", "diagnostic"}, {"output", std::string(20000, 'x')}};
  tv4::agent::redact::fit_result(diag);
  const auto plain_kept = diag["output"].get_ref<const std::string&>().size();
  EXPECT_GT(plain_kept, 7900u);
  // A quote is escaped in JSON and costs two characters, so about half as many fit as plain
  // letters. A cut that measured the raw text would keep too many.
  json quotes = {{"kind", "diagnostic"}, {"output", std::string(20000, '"')}};
  tv4::agent::redact::fit_result(quotes);
  EXPECT_NEAR(static_cast<double>(quotes["output"].get_ref<const std::string&>().size()), plain_kept / 2.0,
              2.0);

  // CJK counts one per character, although three bytes each.
  std::string cjk;
  // These are 10000 characters in 30000 bytes. A budget counted in bytes would keep fewer than
  // 2700 of them, well short of the 7900 expected below.
  for (int i = 0; i < 10000; ++i) cjk += "汉";
  json wide = {{"kind", "diagnostic"}, {"output", cjk}};
  tv4::agent::redact::fit_result(wide);
  EXPECT_GT(chars(wide["output"].get<std::string>()), 7900u);
  EXPECT_LE(result_size(wide), 8000u);
}

TEST(FitResult, EnvDropsMaskedEntriesFromTheEndFirst) {
  json vars = json::object();
  // Each masked entry takes 26 characters with its quotes, colon and comma, so 600 of them make
  // about 15600, nearly twice the budget, and many have to go.
  for (int i = 0; i < 600; ++i) vars[fmt::format("VAR_{:04}", i)] = "set (len 12)";
  vars["PATH"] = "/usr/bin:/bin";
  json env = {{"kind", "env"}, {"vars", vars}, {"path", json::array({"/usr/bin"})}};
  tv4::agent::redact::fit_result(env);
  EXPECT_LE(result_size(env), 8000u);
  EXPECT_EQ(env["vars"]["PATH"], "/usr/bin:/bin");
  EXPECT_TRUE(env["vars"].contains("VAR_0000"));
  EXPECT_FALSE(env["vars"].contains("VAR_0599"));
  EXPECT_TRUE(env["truncated"].get<bool>());
}

TEST(FitResult, ToolConfigGetsTheLargestCapThatFits) {
  json cfg = {{"kind", "tool_config"}, {"config", {{"model", "m"}, {"notes", std::string(20000, 'n')}}}};
  tv4::agent::redact::fit_result(cfg);
  const std::string notes = cfg["config"]["notes"];
  EXPECT_LE(result_size(cfg), 8000u);
  // The marker starts with an ellipsis of three bytes and a bracket of one, hence the offset of 4
  // below. Its position equals the number of letters kept, and the number inside the brackets is
  // how many were dropped; together they make 20000.
  const auto mark = notes.find("\xE2\x80\xA6(");
  ASSERT_NE(mark, std::string::npos);
  EXPECT_EQ(notes.substr(mark + 4), fmt::format("{})", 20000 - mark));
  // One character more would not fit.
  json bigger = cfg;
  // Rebuilds the string as the next larger cap would leave it, with one more letter kept and one
  // fewer counted as dropped. Going over the limit proves that the chosen cap was the largest.
  bigger["config"]["notes"] = std::string(mark + 1, 'n') + fmt::format("\xE2\x80\xA6({})", 20000 - mark - 1);
  EXPECT_GT(result_size(bigger), 8000u);
  // Strings shorter than the cap come through unchanged.
  EXPECT_EQ(cfg["config"]["model"], "m");
}

TEST(FinishResult, UnknownKindAndTurnCap) {
  std::size_t total = 0;
  auto unknown =
      finish_result(total, "c1", ToolStatus::Error, {{"kind", "mystery"}, {"x", std::string(9000, 'a')}});
  EXPECT_EQ(unknown.status, "error");
  EXPECT_TRUE(unknown.truncated);
  EXPECT_EQ(json::parse(unknown.content)["code"], "result_too_large");

  // The turn's budget is already used up, so even a result of about 200 characters is replaced by
  // a short marker.
  total = 48000;
  auto small = finish_result(total, "c2", ToolStatus::Ok, {{"kind", "x"}, {"t", std::string(180, 'a')}});
  EXPECT_EQ(small.content, R"({"kind":"omitted","reason":"turn_output_cap"})");
  EXPECT_TRUE(small.truncated);
  EXPECT_EQ(small.status, "ok");
  // The marker is counted as well, so the total can go past 48000.
  EXPECT_EQ(total, 48000u + small.content.size());

  // Secrets never reach the content.
  total = 0;
  auto secret = finish_result(total, "c3", ToolStatus::Ok, {{"kind", "x"}, {"api_key", "hunter2"}});
  // Only the length of the value is kept: "hunter2" has 7 characters.
  EXPECT_EQ(secret.content, R"j({"api_key":"***(len 7)","kind":"x"})j");
}

TEST(ActivityLine, SummariesInEnglishAndChinese) {
  // Wraps a value as a successful outcome, so the cases below differ only in language and value.
  auto sum = [](std::string_view lang, json v) {
    return activity_summary(lang, ToolOutcome{ToolStatus::Ok, std::move(v)});
  };
  const json seven = {{"kind", "dir_listing"}, {"entries", json::array({1, 2, 3, 4, 5, 6, 7})}};
  EXPECT_EQ(sum("zh", json(seven)), "7 项");
  EXPECT_EQ(sum("zh-hk", json(seven)), "7 项");
  EXPECT_EQ(sum("en", json(seven)), "7 entries");
  // A language other than Chinese falls back to English, while a regional tag such as zh-hk still
  // gets Chinese.
  EXPECT_EQ(sum("ru", json(seven)), "7 entries");
  EXPECT_EQ(sum("en", json({{"kind", "file_text"}, {"lines", 12}})), "12 lines");
  // A missing list counts as zero items rather than as no summary.
  EXPECT_EQ(sum("zh", json({{"kind", "installed_apps"}})), "0 个软件");
  EXPECT_EQ(sum("en", json({{"kind", "template_result"}, {"exit_code", 1}})), "exit code 1");
  EXPECT_EQ(sum("zh", json({{"kind", "template_result"}, {"exit_code", 1}})), "退出码 1");
  // A template result without an exit code is reported as a timeout.
  EXPECT_EQ(sum("en", json({{"kind", "template_result"}})), "timeout");
  EXPECT_EQ(activity_summary("en", outcome_from_value(tv4::agent::contract::error_value("not_found", "x"))),
            "not_found");
  // A kind with nothing to summarise gives no value at all, so the event can leave the member out.
  EXPECT_EQ(sum("en", json({{"kind", "system_info"}})), std::nullopt);
  const json op = {{"kind", "op_result"}, {"title", std::string(300, 'a')}};
  // Cut to 120 characters, with the ellipsis counted: 119 letters and the mark.
  EXPECT_EQ(sum("en", json(op)), std::string(119, 'a') + "\xE2\x80\xA6");
}

TEST(ActivityLine, EventTargetAndCleaning) {
  ToolCall c{"abc", "run_command", {{"command", std::string(100, 'c')}}};
  // The 100-letter command is cut to 60 characters, 59 letters and the ellipsis.
  auto ev = activity_event(c, "error", std::string("not_implemented"), std::chrono::milliseconds(1500));
  EXPECT_EQ(ev.dump(), R"({"elapsed_ms":1500,"id":"tool:abc","status":"error","summary":"not_implemented",)"
                       R"("target":")" +
                           std::string(59, 'c') + "\xE2\x80\xA6" + R"(","tool":"run_command"})");
  // The newline in the tool name becomes a space and the label is cut to 40 characters, 39 and the
  // ellipsis. The path literal is split after \x01 because the b would otherwise be read as
  // another hex digit.
  ToolCall odd{"x",
               "evil\ntool name that is far too long for a label",
               {{"path",
                 "/tmp/a\x01"
                 "b"}}};
  auto ev2 = activity_event(odd, "running", std::nullopt, std::chrono::nanoseconds(0));
  EXPECT_EQ(ev2["tool"], "evil tool name that is far too long for\xE2\x80\xA6");
  EXPECT_EQ(ev2["target"], "/tmp/a b");
  EXPECT_FALSE(ev2.contains("summary"));
  ToolCall secret{"y", "net_check", {{"host", "https://ada:pw@example.com"}}};
  // The user name and password in front of the @ are masked, while the host stays readable.
  EXPECT_EQ(activity_event(secret, "done", std::nullopt, {})["target"], "https://***@example.com");
  ToolCall by_name{"z", "find_files", {{"name", "claude*.cmd"}}};
  EXPECT_EQ(activity_target(by_name), "claude*.cmd");
  // C2 85 is the control character U+0085; its two bytes turn into one space, not two.
  EXPECT_EQ(clean_line("a\tb\xC2\x85"
                       "c",
                       120),
            "a b c");

  auto [tx, rx] = tv4::http::body_channel(1 << 16);
  activity_line("zh", tx, {"q", "list_dir", {{"path", "/home"}}},
                {ToolStatus::Ok, {{"kind", "dir_listing"}, {"entries", json::array({1})}}},
                std::chrono::steady_clock::now());
  // The line was put into the channel by this same thread, so a pop that does not wait already
  // finds it.
  auto item = rx.try_pop();
  ASSERT_TRUE(std::holds_alternative<std::string>(item));
  const std::string frame = std::get<std::string>(item);
  const std::string prefix = "event: trace\ndata: ";
  ASSERT_TRUE(frame.starts_with(prefix)) << frame;
  // The elapsed time differs from run to run. It is read from the frame and put back into the
  // expected text, so the rest can be compared exactly, including the blank line that ends a
  // server-sent event.
  const auto elapsed = json::parse(frame.substr(prefix.size())).at("elapsed_ms").get<std::uint64_t>();
  EXPECT_EQ(frame,
            prefix + R"({"elapsed_ms":)" + std::to_string(elapsed) +
                R"(,"id":"tool:q","status":"done","summary":"1 项","target":"/home","tool":"list_dir"})" +
                "\n\n");
}

}  // namespace
