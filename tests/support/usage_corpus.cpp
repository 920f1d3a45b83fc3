#include "support/usage_corpus.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace tv4::test {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  // Uniform in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) { return lo + engine_() % (hi - lo + 1); }
  bool chance(unsigned percent) { return engine_() % 100 < percent; }
  std::string id(std::string_view prefix) {
    return fmt::format("{}{:016x}{:08x}", prefix, engine_(), static_cast<std::uint32_t>(engine_()));
  }

 private:
  std::mt19937_64 engine_;
};

std::string iso(std::int64_t secs, unsigned millis) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string date_of(std::int64_t secs) { return iso(secs, 0).substr(0, 10); }

struct Record {
  std::int64_t at;  // seconds
  unsigned millis;
  std::uint64_t input, output, cache_read, cache_creation;
  double cost;
};

class Writer {
 public:
  Writer(const fs::path& home, const CorpusOptions& o, Corpus& corpus)
      : home_(home), o_(o), corpus_(corpus), rng_(o.seed) {
    // Filler text: words of lower-case letters, safe inside JSON strings.
    static constexpr const char* kWords[] = {
        "the",      "file", "build",  "error", "returns", "value", "config", "usage", "tokens", "assistant",
        "function", "test", "module", "path",  "request", "cache", "update", "line",  "model",  "json"};
    while (pool_.size() < (1u << 20)) {
      pool_ += kWords[rng_.between(0, 19)];
      pool_ += ' ';
    }
    today_ = o.now - o.now % kDay;
  }

  std::string filler() {
    std::uint64_t n = rng_.between(o_.filler_bytes / 2, o_.filler_bytes * 3 / 2 + 1);
    n = std::min<std::uint64_t>(n, pool_.size() - 1);
    std::uint64_t at = rng_.between(0, pool_.size() - n - 1);
    return pool_.substr(at, n);
  }

  // Records of one session on `day` (0 = today), in time order.
  std::vector<Record> session(std::uint32_t day, bool costs) {
    std::int64_t start = today_ - static_cast<std::int64_t>(day) * kDay;
    std::int64_t end = day == 0 ? o_.now - 60 : start + kDay - 1;
    std::vector<Record> out;
    for (std::uint32_t i = 0; i < o_.records_per_session; ++i) {
      Record r{static_cast<std::int64_t>(rng_.between(start, end)),
               static_cast<unsigned>(rng_.between(0, 999)),
               rng_.between(0, 4000),
               rng_.between(1, 2000),
               rng_.between(0, 50000),
               rng_.between(0, 3000),
               costs ? static_cast<double>(rng_.between(0, 4096)) / 1024.0 : 0.0};
      out.push_back(r);
    }
    std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) { return a.at < b.at; });
    return out;
  }

  // A record from before the window, which no scan of the window counts.
  Record before_window() {
    Record r{today_ - static_cast<std::int64_t>(o_.days + 3) * kDay + 3600, 0, 10, 10, 10, 10, 0.25};
    return r;
  }

  void expect(std::string_view tool, const Record& r, std::uint64_t input, std::uint64_t output,
              std::uint64_t cache_read, std::uint64_t cache_creation, double cost) {
    auto& t = corpus_.expected[{std::string(tool), date_of(r.at)}];
    t.input += input;
    t.output += output;
    t.cache_read += cache_read;
    t.cache_creation += cache_creation;
    t.cost += cost;
    ++t.events;
  }

  void write(const fs::path& rel, const std::string& text, std::int64_t mtime) {
    fs::path p = home_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    if (!f) throw std::runtime_error("cannot write " + p.string());
    timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    corpus_.bytes += text.size();
  }

  std::int64_t old_mtime() const { return o_.now - static_cast<std::int64_t>(o_.days + 10) * kDay; }

  void claude();
  void codex();
  void openclaw();
  void antigravity();
  void cline(bool roo);
  void grok();
  void workbuddy();

  const CorpusOptions& options() const { return o_; }
  Rng& rng() { return rng_; }

 private:
  fs::path home_;
  const CorpusOptions& o_;
  Corpus& corpus_;
  Rng rng_;
  std::string pool_;
  std::int64_t today_ = 0;
};

std::string claude_line(const Record& r, std::string_view model, std::string_view msg, std::string_view req,
                        std::uint64_t output, const std::string& text) {
  return fmt::format(
      R"({{"parentUuid":"p","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"s","version":"1.0.80","gitBranch":"main","message":{{"id":"{}","type":"message","role":"assistant","model":"{}","content":[{{"type":"text","text":"{}"}}],"stop_reason":"end_turn","stop_sequence":null,"usage":{{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"output_tokens":{},"service_tier":"standard"}}}},"requestId":"{}","type":"assistant","uuid":"u","timestamp":"{}"}})"
      "\n",
      msg, model, text, r.input, r.cache_creation, r.cache_read, output, req, iso(r.at, r.millis));
}

void Writer::claude() {
  static constexpr const char* kModels[] = {"claude-sonnet-4-20250514", "claude-opus-4-1-20250805",
                                            "claude-3-5-haiku-20241022"};
  bool oversize_done = false;
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      bool old = o_.traps && day == 1 && s == 0;
      std::string text;
      std::string root = s % 3 == 2 ? ".config/claude/projects" : ".claude/projects";
      fs::path rel = fs::path(root) / fmt::format("-home-dev-app{}", s % 4) / (rng_.id("") + ".jsonl");
      auto records = session(day, false);
      {
        Record r = before_window();
        text += claude_line(r, kModels[0], rng_.id("msg_"), rng_.id("req_"), r.output, "earlier");
      }
      for (const auto& r : records) {
        text += fmt::format(
            R"({{"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"s","version":"1.0.80","type":"user","message":{{"role":"user","content":"{}"}},"uuid":"u","timestamp":"{}"}})"
            "\n",
            filler(), iso(r.at, r.millis));
        std::string model = kModels[rng_.between(0, 2)];
        std::string msg = rng_.id("msg_"), req = rng_.id("req_");
        if (o_.traps && rng_.chance(20)) {
          // A streamed reply: logged first with a part of its output.
          text += claude_line(r, model, msg, req, r.output / 3, "partial");
        }
        text += claude_line(r, model, msg, req, r.output, filler());
        if (rng_.chance(25)) text += claude_line(r, model, msg, req, r.output, "second block");
        if (rng_.chance(5)) {
          // What the tool writes for itself: counted by nobody when empty,
          // and by this scan not even when it carries numbers.
          Record z = r;
          if (!o_.traps) z.input = z.output = z.cache_read = z.cache_creation = 0;
          text += claude_line(z, "<synthetic>", rng_.id("msg_"), rng_.id("req_"), z.output, "no response");
        }
        if (rng_.chance(2)) text += claude_line(r, model, "x", "y", 1, "cut").substr(0, 120) + "\n";
        if (rng_.chance(2)) text += "{\"type\":\"user\",\"message\":{\"content\":\"caf\xE9\"}}\n";
        if (!old) expect("claude-code", r, r.input, r.output, r.cache_read, r.cache_creation, 0.0);
      }
      if (o_.traps && !oversize_done) {
        oversize_done = true;
        Record r = records.back();
        text += claude_line(r, kModels[0], rng_.id("msg_"), rng_.id("req_"), r.output,
                            std::string(2'100'000, 'x'));
      }
      write(rel, text, old ? old_mtime() : records.back().at);
      corpus_.claude_bytes += text.size();
    }
  }
}

// A token_count event; without totals when `totals` is false.
std::string codex_token_line(const std::string& ts, bool totals_given, std::uint64_t ti, std::uint64_t tc,
                             std::uint64_t to, const std::string& last, unsigned used_pct) {
  std::string totals =
      !totals_given
          ? std::string{}
          : fmt::format(
                R"("total_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},)",
                ti, tc, to, ti + to);
  return fmt::format(
      R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":{{{}{}"model_context_window":272000}},"rate_limits":{{"primary":{{"used_percent":{},"window_minutes":300}}}}}}}})"
      "\n",
      ts, totals, last, used_pct);
}

std::string codex_last(std::uint64_t input, std::uint64_t cached, std::uint64_t output) {
  return fmt::format(
      R"("last_token_usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{},"reasoning_output_tokens":0,"total_tokens":{}}},)",
      input, cached, output, input + output);
}

std::string codex_meta(const std::string& ts, const std::string& id, const std::string& extra,
                       const std::string& instructions) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"session_meta","payload":{{"id":"{}",{}"timestamp":"{}","cwd":"/home/dev/app","originator":"codex_cli_rs","cli_version":"0.46.0","instructions":"{}"}}}})"
      "\n",
      ts, id, extra, ts, instructions);
}

std::string codex_turn(const std::string& ts, const std::string& model) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"turn_context","payload":{{"cwd":"/home/dev/app","approval_policy":"on-request","sandbox_policy":{{"mode":"workspace-write"}},"model":"{}","effort":"medium","summary":"auto"}}}})"
      "\n",
      ts, model);
}

std::string codex_user(const std::string& ts, const std::string& text) {
  return fmt::format(
      R"({{"timestamp":"{}","type":"response_item","payload":{{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}}})"
      "\n",
      ts, text);
}

std::string rollout_dir(std::int64_t at) {
  char dir[32];
  time_t t = static_cast<time_t>(at);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  std::strftime(dir, sizeof dir, "%Y/%m/%d", &tm);
  return dir;
}

void Writer::codex() {
  std::uint32_t n = 0;
  std::uint32_t forks = 0;
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s, ++n) {
      bool old = o_.traps && day == 2 && s == 0;
      // Every third session reports running totals only; some older ones
      // report each turn's usage only.
      bool totals_only = n % 3 == 1;
      bool last_only = n % 6 == 5;
      std::string id = rng_.id("019a");
      auto records = session(day, false);
      std::string start = iso(records.front().at, 0);
      std::string text = codex_meta(start, id, "", filler());
      std::string model = n % 2 == 0 ? "gpt-5-codex" : "gpt-5";
      text += codex_turn(start, model);
      text += fmt::format(
          R"({{"timestamp":"{}","type":"event_msg","payload":{{"type":"token_count","info":null,"rate_limits":null}}}})"
          "\n",
          start);
      std::uint64_t ti = 0, tc = 0, to = 0;
      bool first = true;
      // The lines a fork of this session copies, with their times.
      std::vector<std::pair<const Record*, std::string>> history;
      for (const auto& r : records) {
        std::uint64_t input = r.input + r.cache_read;  // the log's input includes the cached part
        std::string ts = iso(r.at, r.millis);
        std::string said = filler();
        text += codex_user(ts, said);
        ti += input;
        tc += r.cache_read;
        to += r.output;
        std::string last = totals_only ? std::string{} : codex_last(input, r.cache_read, r.output);
        unsigned used = static_cast<unsigned>(rng_.between(1, 90));
        text += codex_token_line(ts, !last_only, ti, tc, to, last, used);
        history.emplace_back(&r, codex_user("{ts}", said));
        history.emplace_back(&r, codex_token_line("{ts}", !last_only, ti, tc, to, last, used));
        if (!last_only && rng_.chance(30)) {
          // The tool sends the same counters again whenever it refreshes its
          // rate limits: nothing new was used.
          text += codex_token_line(iso(r.at, std::min(999u, r.millis + 1)), true, ti, tc, to, last, used + 1);
        }
        // Running totals count from the second snapshot of a file.
        bool counted = !(totals_only && first);
        first = false;
        if (!old && counted) expect("codex", r, r.input, r.output, r.cache_read, 0, 0.0);
      }
      std::string name = fmt::format("rollout-{}-{}.jsonl", date_of(records.front().at), id);
      std::int64_t mtime = old ? old_mtime() : records.back().at;
      write(fs::path(".codex/sessions") / rollout_dir(records.front().at) / name, text, mtime);
      // Sessions the tool moved away are also kept in the archive.
      if (n % 5 == 0) write(fs::path(".codex/archived_sessions") / name, text, mtime);
      if (old || last_only || day < 2 || n % 4 != 3) continue;
      // A fork made a while after the session's last turn: its file starts
      // with its own line, then the parent's first line and history, copied
      // with their own times or stamped with the fork's second, and goes on
      // with the fork's own turns, whose totals continue the parent's.
      ++forks;
      std::int64_t forked = records.back().at + 30;
      std::string fork_id = rng_.id("019b");
      std::string fork_text =
          codex_meta(iso(forked, 200), fork_id, fmt::format(R"("forked_from_id":"{}",)", id), "fork");
      bool restamped = forks % 2 == 0;
      fork_text += codex_meta(restamped ? iso(forked, 300) : start, id, "", "parent");
      fork_text += codex_turn(restamped ? iso(forked, 300) : start, model);
      for (const auto& [r, line] : history) {
        std::string copied = line;
        copied.replace(copied.find("{ts}"), 4, restamped ? iso(forked, 400) : iso(r->at, r->millis));
        fork_text += copied;
      }
      std::int64_t at = forked + 5;
      fork_text += codex_turn(iso(at, 0), "gpt-5-codex");
      for (std::uint32_t k = 0; k < std::max<std::uint32_t>(1, o_.records_per_session / 4); ++k, at += 7) {
        Record r{at,
                 static_cast<unsigned>(rng_.between(0, 999)),
                 rng_.between(0, 4000),
                 rng_.between(1, 2000),
                 rng_.between(0, 50000),
                 0,
                 0.0};
        std::uint64_t input = r.input + r.cache_read;
        ti += input;
        tc += r.cache_read;
        to += r.output;
        std::string ts = iso(r.at, r.millis);
        fork_text += codex_user(ts, filler());
        fork_text += codex_token_line(ts, true, ti, tc, to, codex_last(input, r.cache_read, r.output), 50);
        expect("codex", r, r.input, r.output, r.cache_read, 0, 0.0);
      }
      write(fs::path(".codex/sessions") / rollout_dir(forked) /
                fmt::format("rollout-{}-{}.jsonl", date_of(forked), fork_id),
            fork_text, at);
    }
  }
}

void Writer::openclaw() {
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      auto records = session(day, true);
      std::string text =
          fmt::format(R"({{"type":"session","version":3,"id":"{}","timestamp":"{}","cwd":"/home/dev"}})"
                      "\n",
                      rng_.id(""), iso(records.front().at, 0));
      for (const auto& r : records) {
        std::int64_t ms = r.at * 1000 + r.millis;
        text += fmt::format(
            R"({{"type":"message","id":"{}","timestamp":"{}","message":{{"role":"user","content":[{{"type":"text","text":"{}"}}],"timestamp":{}}}}})"
            "\n",
            rng_.id("e"), iso(r.at, r.millis), filler(), ms);
        // Half of the records carry their time in the message only.
        std::string top_time =
            rng_.chance(50) ? fmt::format(R"("timestamp":"{}",)", iso(r.at, r.millis)) : "";
        std::string line = fmt::format(
            R"({{"type":"message","id":"{}",{}"message":{{"role":"assistant","content":[{{"type":"text","text":"{}"}}],"api":"openai-completions","provider":"relay","model":"kimi-k2-0905","usage":{{"input":{},"output":{},"cacheRead":{},"cacheWrite":{},"totalTokens":{},"cost":{{"input":0,"output":0,"total":{}}}}},"stopReason":"stop","timestamp":{},"responseId":"{}"}}}})"
            "\n",
            rng_.id("e"), top_time, filler(), r.input, r.output, r.cache_read, r.cache_creation,
            r.input + r.output + r.cache_read + r.cache_creation, r.cost, ms, rng_.id("chatcmpl-"));
        text += line;
        if (rng_.chance(20)) text += line;  // written again on a resumed session
        if (r.input + r.output + r.cache_read + r.cache_creation > 0) {
          expect("openclaw", r, r.input, r.output, r.cache_read, r.cache_creation, r.cost);
        }
      }
      write(fs::path(".openclaw/agents/main/sessions") / (rng_.id("") + ".jsonl"), text, records.back().at);
    }
  }
}

void Writer::antigravity() {
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      auto records = session(day, false);
      std::string text;
      int step = 0;
      for (const auto& r : records) {
        ++step;
        text += fmt::format(R"({{"step_index":{},"type":"USER_INPUT","created_at":"{}","content":"{}"}})"
                            "\n",
                            step, iso(r.at, r.millis), filler());
        ++step;
        if (rng_.chance(30)) {
          // The step's record is rewritten when the step completes; the last one holds.
          text += fmt::format(
              R"({{"step_index":{},"type":"PLANNER_RESPONSE","created_at":"{}","model":"gemini-3-pro-preview","input_tokens":1,"output_tokens":1,"cache_read_tokens":0}})"
              "\n",
              step, iso(r.at, r.millis));
        }
        text += fmt::format(
            R"({{"step_index":{},"type":"PLANNER_RESPONSE","created_at":"{}","model":"gemini-3-pro-preview","input_tokens":{},"output_tokens":{},"cache_read_tokens":{},"content":"{}"}})"
            "\n",
            step, iso(r.at, r.millis), r.input, r.output, r.cache_read, filler());
        expect("antigravity", r, r.input, r.output, r.cache_read, 0, 0.0);
      }
      write(fs::path(".gemini/antigravity/brain") / rng_.id("") / ".system_generated/logs/transcript.jsonl",
            text, records.back().at);
    }
  }
}

void Writer::cline(bool roo) {
  const char* ext = roo ? "rooveterinaryinc.roo-cline" : "saoudrizwan.claude-dev";
  const char* tool = roo ? "roo-code" : "cline";
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      auto records = session(day, true);
      std::string text = "[";
      for (const auto& r : records) {
        std::int64_t ms = r.at * 1000 + r.millis;
        // Roo Code's input count includes its cached tokens.
        std::uint64_t tokens_in = roo ? r.input + r.cache_read + r.cache_creation : r.input;
        std::string inner = fmt::format(
            R"({{\"request\":\"{}\",\"tokensIn\":{},\"tokensOut\":{},\"cacheWrites\":{},\"cacheReads\":{},\"cost\":{}}})",
            filler(), tokens_in, r.output, r.cache_creation, r.cache_read, r.cost);
        text += fmt::format(R"({}{{"ts":{},"type":"say","say":"text","text":"{}"}},)",
                            text.size() > 1 ? "," : "", ms - 5, filler());
        text += fmt::format(
            R"({{"ts":{},"type":"say","say":"api_req_started","text":"{}","modelInfo":{{"modelId":"claude-sonnet-4-5","providerId":"anthropic"}}}})",
            ms, inner);
        expect(tool, r, r.input, r.output, r.cache_read, r.cache_creation, r.cost);
      }
      text += "]";
      write(fs::path(".config/Code/User/globalStorage") / ext / "tasks" / rng_.id("") / "ui_messages.json",
            text, records.back().at);
    }
  }
}

void Writer::grok() {
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      auto records = session(day, false);
      std::string id = rng_.id("");
      std::string turns;
      for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        // Some turns also ran a second, faster model.
        std::string second;
        if (i + 1 < records.size() && rng_.chance(30)) {
          const auto& q = records[++i];
          second = fmt::format(
              R"(,"grok-code-fast-1":{{"inputTokens":{},"cachedReadTokens":{},"cacheCreationTokens":{},"outputTokens":{}}})",
              q.input + q.cache_read, q.cache_read, q.cache_creation, q.output);
          Record at_turn = q;
          at_turn.at = r.at;
          expect("grok", at_turn, q.input, q.output, q.cache_read, q.cache_creation, 0.0);
        }
        turns += fmt::format(
            R"({}{{"startedAt":"{}","endedAt":"{}","modelUsage":{{"grok-4-0709":{{"inputTokens":{},"cachedReadTokens":{},"cacheCreationTokens":{},"outputTokens":{}}}{}}}}})",
            turns.empty() ? "" : ",", iso(r.at - 5, 0), iso(r.at, r.millis), r.input + r.cache_read,
            r.cache_read, r.cache_creation, r.output, second);
        expect("grok", r, r.input, r.output, r.cache_read, r.cache_creation, 0.0);
      }
      fs::path dir = fs::path(".grok/sessions") / id;
      write(dir / "usage.json", fmt::format(R"({{"sessionId":"{}","turns":[{}]}})", id, turns),
            records.back().at);
      if (o_.traps)
        write(dir / "messages.json", fmt::format(R"({{"messages":["{}"]}})", filler()), records.back().at);
    }
  }
}

void Writer::workbuddy() {
  for (std::uint32_t day = 0; day < o_.days; ++day) {
    for (std::uint32_t s = 0; s < o_.sessions_per_day; ++s) {
      auto records = session(day, false);
      std::string text;
      for (const auto& r : records) {
        text += fmt::format(R"({{"id":"{}","role":"user","content":"{}","timestamp":"{}"}})"
                            "\n",
                            rng_.id("u"), filler(), iso(r.at, r.millis));
        std::string id = rng_.id("m");
        std::string line;
        if (rng_.chance(70)) {
          line = fmt::format(
              R"({{"id":"{}","messageId":"{}","role":"assistant","content":"{}","timestamp":"{}","providerData":{{"model":"deepseek-v3.1","rawUsage":{{"prompt_tokens":{},"prompt_cache_hit_tokens":{},"completion_tokens":{}}}}}}})"
              "\n",
              id, id, filler(), iso(r.at, r.millis), r.input + r.cache_read, r.cache_read, r.output);
          expect("workbuddy", r, r.input, r.output, r.cache_read, 0, 0.0);
        } else {
          line = fmt::format(
              R"({{"id":"{}","role":"assistant","content":"{}","timestamp":{},"providerData":{{"model":"hunyuan-turbos","usage":{{"inputTokens":{},"outputTokens":{}}}}}}})"
              "\n",
              id, filler(), r.at * 1000 + r.millis, r.input, r.output);
          if (r.input + r.output > 0) expect("workbuddy", r, r.input, r.output, 0, 0, 0.0);
        }
        text += line;
        if (rng_.chance(20)) text += line;  // the same message written twice
      }
      write(fs::path(".workbuddy/projects/app") / (rng_.id("") + ".jsonl"), text, records.back().at);
    }
  }
}

}  // namespace

Corpus generate_usage_corpus(const fs::path& home, const CorpusOptions& options) {
  Corpus corpus;
  Writer w(home, options, corpus);
  w.claude();
  w.codex();
  w.openclaw();
  w.antigravity();
  w.cline(false);
  w.cline(true);
  w.grok();
  w.workbuddy();
  return corpus;
}

}  // namespace tv4::test
