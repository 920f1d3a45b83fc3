#include "usage_report/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <set>

#include "digest/digest.hpp"
#include "http/async.hpp"
#include "http/blocking_pool.hpp"
#include "text/unicode_case.hpp"
#include "usage_report/scan_internal.hpp"

namespace tv4::usage_report {

namespace {

struct PriceRow {
  std::string_view key;
  ModelPrice price;
};

constexpr PriceRow kPrices[] = {
    {"opus", {15, 75, 1.5, 18.75}},
    {"sonnet", {3, 15, 0.3, 3.75}},
    {"claude", {3, 15, 0.3, 3.75}},
    {"haiku", {0.8, 4, 0.08, 1.0}},
    {"gpt-5", {2.5, 10, 0.25, 2.5}},
    {"codex", {2.5, 10, 0.25, 2.5}},
    {"o3", {2.5, 10, 0.25, 2.5}},
    {"o1", {2.5, 10, 0.25, 2.5}},
    {"gpt-4o-mini", {0.15, 0.6, 0.04, 0.15}},
    {"flash", {0.15, 0.6, 0.04, 0.15}},
    // "gemini" before "mini": every Gemini model name contains "mini".
    {"gemini", {1.25, 5, 0.31, 1.25}},
    {"mini", {0.15, 0.6, 0.04, 0.15}},
    {"grok", {3, 15, 0.75, 3}},
    {"deepseek", {0.55, 2.19, 0.14, 0.55}},
    {"qwen", {0.55, 2.19, 0.14, 0.55}},
    {"kimi", {0.55, 2.19, 0.14, 0.55}},
};
constexpr ModelPrice kDefaultPrice{2, 8, 0.25, 2};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

struct Sums {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t events = 0;
  double cost = 0.0;

  void add(const UsageEvent& e) {
    input = sat_add(input, e.input_tokens);
    output = sat_add(output, e.output_tokens);
    cache_read = sat_add(cache_read, e.cache_read_tokens);
    cache_creation = sat_add(cache_creation, e.cache_creation_tokens);
  }
  std::uint64_t total() const { return sat_add(sat_add(input, output), sat_add(cache_read, cache_creation)); }
};

// The entry of a text-keyed map without building a key for one that exists.
template <class Map>
typename Map::mapped_type& entry(Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), typename Map::mapped_type{}).first;
  return it->second;
}

std::uint64_t event_total(const UsageEvent& e) {
  return sat_add(sat_add(e.input_tokens, e.output_tokens),
                 sat_add(e.cache_read_tokens, e.cache_creation_tokens));
}

double round_to(double value, int decimals) {
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;  // std::round goes half away from zero
}

double share_of(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000.0) / 10.0;
}

std::string upper_hex(std::string_view hex) {
  std::string out(hex);
  for (char& c : out)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string format_date(std::chrono::sys_days day) {
  std::chrono::year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string local_minute(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "1970-01-01 00:00";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::string_view persona_for(const UsageReport& r, double ratio) {
  if (r.total_tokens == 0) return "starter";
  if (r.by_tool.size() >= 3) return "orchestrator";
  if (ratio >= 0.65) return "context_architect";
  if (r.peak_hour >= 4 && r.peak_hour <= 21)
    return r.by_tool.size() == 2 ? "dual_pilot" : "daily_practitioner";
  return "night_builder";
}

AuthoritySeal seal_of(const UsageReport& r, const SealContext& context) {
  AuthoritySeal seal;
  seal.generated_at = context.generated_at;
  seal.os_label = context.os_label;
  seal.app_version = std::string(kReportAppVersion);
  seal.machine_tag = machine_tag(context.os_label, context.home, context.host_name);
  std::string input(kSealDomain);
  input += seal.machine_tag;
  input += fmt::format("|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", r.window_days, r.start_date, r.end_date,
                       r.total_tokens, r.input_tokens, r.output_tokens, r.cache_read_tokens, r.active_days,
                       seal.generated_at, seal.app_version);
  for (const auto& t : r.by_tool) input += fmt::format("|{}:{}", t.tool_id, t.total_tokens);
  seal.digest_sha256 = digest::sha256_hex(input);
  std::string head = upper_hex(std::string_view(seal.digest_sha256).substr(0, 8));
  seal.verify_code = "TV4-" + head.substr(0, 4) + "-" + head.substr(4, 4);
  seal.verified_local = r.total_tokens > 0;
  return seal;
}

}  // namespace

ModelPrice model_price(std::string_view model) {
  std::string lowered = text::unicode_lower(model);
  for (const auto& row : kPrices)
    if (lowered.find(row.key) != std::string::npos) return row.price;
  return kDefaultPrice;
}

std::string_view tool_display_name(std::string_view tool_id) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"claude-code", "Claude Code"},
      {"codex", "Codex CLI / Desktop"},
      {"openclaw", "OpenClaw"},
      {"antigravity", "Antigravity"},
      {"cline", "Cline"},
      {"roo-code", "Roo Code"},
      {"grok", "Grok CLI"},
      {"workbuddy", "WorkBuddy / CodeBuddy"},
      {"gemini-cli", "Gemini CLI"},
  };
  for (const auto& [id, name] : kNames)
    if (id == tool_id) return name;
  return "AI Tool";
}

std::string os_label() {
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
  constexpr std::string_view arch = "x86";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("Linux {}", arch);
}

std::string host_name_from_env() {
  if (auto v = detail::env_text("COMPUTERNAME")) return *v;
  if (auto v = detail::env_text("HOSTNAME")) return *v;
  return {};
}

std::string machine_tag(std::string_view os, const std::optional<std::string>& home,
                        std::string_view host_name) {
  std::string input(os);
  if (home) input += *home;
  input += host_name;
  return "HOST-" + upper_hex(digest::sha256_hex(input).substr(0, 8));
}

UsageReport aggregate(const ScanResult& scan, const SealContext& context) {
  const ScanWindow& w = scan.window;
  Sums grand;
  std::map<std::string, Sums, std::less<>> daily;
  for (auto d = std::chrono::sys_days{w.start}; d <= std::chrono::sys_days{w.today};
       d += std::chrono::days{1})
    daily.emplace(format_date(d), Sums{});
  std::map<std::string, Sums, std::less<>> tools;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> tool_sessions;
  std::set<std::string> sessions;
  std::map<std::string, std::uint64_t, std::less<>> models;
  std::map<std::string, ModelPrice, std::less<>> prices;
  UsageReport r;

  for (const auto& e : scan.events) {
    std::uint64_t total = event_total(e);
    double cost = e.cost_usd;
    if (!(cost > 0.0)) {
      // Few distinct models, many events: price each model once.
      auto it = prices.find(e.model);
      if (it == prices.end()) it = prices.emplace(e.model, model_price(e.model)).first;
      const ModelPrice& p = it->second;
      cost =
          (static_cast<double>(e.input_tokens) * p.input + static_cast<double>(e.output_tokens) * p.output +
           static_cast<double>(e.cache_read_tokens) * p.cache_read +
           static_cast<double>(e.cache_creation_tokens) * p.cache_write) /
          1'000'000.0;
    }
    grand.add(e);
    if (auto day = daily.find(e.date); day != daily.end()) {
      day->second.add(e);
      ++day->second.events;
    }
    auto& tool = entry(tools, e.tool_id);
    tool.add(e);
    ++tool.events;
    tool.cost += cost;
    grand.cost += cost;
    auto& own = entry(tool_sessions, e.tool_id);
    if (own.find(e.session) == own.end()) own.insert(e.session);
    std::string key(e.tool_id);
    key += ':';
    key += e.session;
    sessions.insert(std::move(key));
    auto& m = entry(models, e.model);
    m = sat_add(m, total);
    auto& bucket = r.hourly_histogram[e.hour % 24];
    bucket = sat_add(bucket, total);
  }

  r.window_days = w.window_days;
  r.start_date = w.start_date;
  r.end_date = w.end_date;
  r.input_tokens = grand.input;
  r.output_tokens = grand.output;
  r.cache_read_tokens = grand.cache_read;
  r.cache_creation_tokens = grand.cache_creation;
  r.total_tokens = grand.total();

  std::uint64_t denominator = sat_add(sat_add(grand.input, grand.cache_read), grand.cache_creation);
  double ratio =
      denominator == 0
          ? 0.0
          : std::min(1.0, static_cast<double>(grand.cache_read) / static_cast<double>(denominator));

  for (const auto& [date, s] : daily) {
    r.daily_series.push_back({date, s.total(), s.input, s.output, s.cache_read, s.cache_creation});
    if (s.total() != 0) ++r.active_days;
  }
  for (const auto& [id, s] : tools) {
    ToolUsageSummary t;
    t.tool_id = id;
    t.display_name = std::string(tool_display_name(id));
    t.total_tokens = s.total();
    t.input_tokens = s.input;
    t.output_tokens = s.output;
    t.cache_read_tokens = s.cache_read;
    t.cache_creation_tokens = s.cache_creation;
    t.sessions = static_cast<std::uint32_t>(entry(tool_sessions, id).size());
    t.events = s.events;
    t.estimated_usd = round_to(s.cost, 2);
    t.share_pct = share_of(t.total_tokens, r.total_tokens);
    r.by_tool.push_back(std::move(t));
  }
  std::stable_sort(r.by_tool.begin(), r.by_tool.end(),
                   [](const auto& a, const auto& b) { return a.total_tokens > b.total_tokens; });
  for (const auto& [model, total] : models)
    r.by_model.push_back({model, total, share_of(total, r.total_tokens)});
  std::stable_sort(r.by_model.begin(), r.by_model.end(),
                   [](const auto& a, const auto& b) { return a.total_tokens > b.total_tokens; });
  if (r.by_model.size() > 8) r.by_model.resize(8);

  std::uint8_t peak = 0;
  for (std::uint8_t h = 0; h < 24; ++h)
    if (r.hourly_histogram[h] >= r.hourly_histogram[peak]) peak = h;
  r.peak_hour = peak;
  r.persona_key = std::string(persona_for(r, ratio));

  r.total_events = scan.events.size();
  r.total_sessions = static_cast<std::uint32_t>(sessions.size());
  r.cache_hit_ratio = round_to(ratio, 3);
  r.estimated_usd = round_to(grand.cost, 2);
  r.scanned_sources = scan.scanned_sources;
  r.seal = seal_of(r, context);
  r.capped_sources = scan.capped_sources;
  return r;
}

UsageReport scan_usage(const std::optional<std::string>& home, std::uint32_t days, const ScanClock& clock,
                       unsigned workers) {
  SealContext context{home, host_name_from_env(), local_minute(clock.system_now()), os_label()};
  return aggregate(scan_logs(home, days, clock, workers), context);
}

std::optional<std::string> home_dir() { return home_from_env(); }

UsageReport build_report(std::uint32_t days) {
  // On a runtime's blocking pool the report reads with a few threads, and
  // leaves that pool's other threads to the other handlers.
  http::Runtime* rt = http::current_runtime();
  return scan_usage(home_dir(), days, {}, scan_workers(rt != nullptr ? http::blocking_threads(*rt) : 0));
}

namespace {

// The token counts every level of the report carries, in the wire's order.
template <class Counts>
void put_token_counts(nlohmann::ordered_json& o, const Counts& c) {
  o["total_tokens"] = c.total_tokens;
  o["input_tokens"] = c.input_tokens;
  o["output_tokens"] = c.output_tokens;
  o["cache_read_tokens"] = c.cache_read_tokens;
  o["cache_creation_tokens"] = c.cache_creation_tokens;
}

}  // namespace

nlohmann::ordered_json to_json(const UsageReport& r) {
  using nlohmann::ordered_json;
  ordered_json daily = ordered_json::array();
  for (const auto& d : r.daily_series) {
    ordered_json p;
    p["date"] = d.date;
    put_token_counts(p, d);
    daily.push_back(std::move(p));
  }
  ordered_json tools = ordered_json::array();
  for (const auto& t : r.by_tool) {
    ordered_json o;
    o["tool_id"] = t.tool_id;
    o["display_name"] = t.display_name;
    put_token_counts(o, t);
    o["sessions"] = t.sessions;
    o["events"] = t.events;
    o["estimated_usd"] = t.estimated_usd;
    o["share_pct"] = t.share_pct;
    tools.push_back(std::move(o));
  }
  ordered_json models = ordered_json::array();
  for (const auto& m : r.by_model) {
    ordered_json o;
    o["model"] = m.model;
    o["total_tokens"] = m.total_tokens;
    o["share_pct"] = m.share_pct;
    models.push_back(std::move(o));
  }
  ordered_json seal;
  seal["verify_code"] = r.seal.verify_code;
  seal["digest_sha256"] = r.seal.digest_sha256;
  seal["generated_at"] = r.seal.generated_at;
  seal["machine_tag"] = r.seal.machine_tag;
  seal["os_label"] = r.seal.os_label;
  seal["app_version"] = r.seal.app_version;
  seal["verified_local"] = r.seal.verified_local;

  ordered_json o;
  o["window_days"] = r.window_days;
  o["start_date"] = r.start_date;
  o["end_date"] = r.end_date;
  put_token_counts(o, r);
  o["cache_hit_ratio"] = r.cache_hit_ratio;
  o["estimated_usd"] = r.estimated_usd;
  o["active_days"] = r.active_days;
  o["total_sessions"] = r.total_sessions;
  o["total_events"] = r.total_events;
  o["peak_hour"] = r.peak_hour;
  o["hourly_histogram"] = r.hourly_histogram;
  o["persona_key"] = r.persona_key;
  o["scanned_sources"] = r.scanned_sources;
  o["daily_series"] = std::move(daily);
  o["by_tool"] = std::move(tools);
  o["by_model"] = std::move(models);
  o["seal"] = std::move(seal);
  o["capped_sources"] = r.capped_sources;
  return o;
}

}  // namespace tv4::usage_report
