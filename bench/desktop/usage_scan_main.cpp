// The usage log scan's benchmark driver (bench/usage_scan/run.sh runs it):
//   generate HOME MB DAYS      writes a synthetic log corpus of about MB megabytes
//   scan HOME DAYS [WORKERS]   times the full scan (WORKERS threads, by default those of a report on
//                              a 16-thread blocking pool); prints MB/s and the daily totals per tool
//   reject HOME                times the line reader with a substring no line holds
// Times are wall-clock seconds; the caller turns them into ratios.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/usage_corpus.hpp"
#include "usage_report/scan.hpp"
#include "usage_report/scan_internal.hpp"

namespace fs = std::filesystem;
using namespace tv4::usage_report;

namespace {

std::uint64_t tree_bytes(const fs::path& home, std::vector<fs::path>* files) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    if (!e.is_regular_file()) continue;
    n += e.file_size();
    if (files != nullptr) files->push_back(e.path());
  }
  return n;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int generate(const fs::path& home, double mb, std::uint32_t days) {
  // Files per source and day stay under the scan's file cap; the records per
  // file grow with the size asked for. About 1.25 KB per record and source.
  tv4::test::CorpusOptions o;
  o.seed = 42;
  o.now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  o.days = days;
  o.sessions_per_day = std::max<std::uint32_t>(1, std::min<std::uint32_t>(12, 1300 / days));
  o.filler_bytes = 700;
  o.traps = false;
  double per_record = 8 * 1250.0;
  o.records_per_session = std::max<std::uint32_t>(
      1, static_cast<std::uint32_t>(mb * 1e6 / per_record / days / o.sessions_per_day));
  auto corpus = tv4::test::generate_usage_corpus(home, o);
  fmt::print("{{\"bytes\":{},\"claude_bytes\":{},\"daily\":{{", corpus.bytes, corpus.claude_bytes);
  std::string last_tool;
  bool first = true;
  for (const auto& [key, t] : corpus.expected) {
    if (key.first != last_tool) {
      fmt::print("{}\"{}\":{{", last_tool.empty() ? "" : "},", key.first);
      last_tool = key.first;
      first = true;
    }
    fmt::print("{}\"{}\":[{},{},{},{}]", first ? "" : ",", key.second, t.input, t.output, t.cache_read,
               t.cache_creation);
    first = false;
  }
  fmt::print("{}}}}}\n", last_tool.empty() ? "" : "}");
  return 0;
}

int scan(const fs::path& home, std::uint32_t days, unsigned workers) {
  ScanClock clock;
  clock.budget = std::chrono::hours{24};
  auto bytes = tree_bytes(home, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  auto result = scan_logs(home.string(), days, clock, workers);
  double secs = since(t0);
  std::map<std::string, std::map<std::string, std::array<std::uint64_t, 4>>> daily;
  for (const auto& e : result.events) {
    auto& d = daily[std::string(e.tool_id)][e.date];
    d[0] += e.input_tokens;
    d[1] += e.output_tokens;
    d[2] += e.cache_read_tokens;
    d[3] += e.cache_creation_tokens;
  }
  fmt::print("{{\"seconds\":{:.3f},\"bytes\":{},\"events\":{},\"workers\":{},\"daily\":{{", secs, bytes,
             result.events.size(), workers);
  bool first_tool = true;
  for (const auto& [tool, days_of] : daily) {
    fmt::print("{}\"{}\":{{", first_tool ? "" : ",", tool);
    first_tool = false;
    bool first = true;
    for (const auto& [date, d] : days_of) {
      fmt::print("{}\"{}\":[{},{},{},{}]", first ? "" : ",", date, d[0], d[1], d[2], d[3]);
      first = false;
    }
    fmt::print("}}");
  }
  fmt::print("}}}}\n");
  return 0;
}

int reject(const fs::path& home) {
  std::vector<fs::path> files;
  auto bytes = tree_bytes(home, &files);
  ScanClock clock;
  clock.budget = std::chrono::hours{24};
  detail::Budget budget(clock, std::chrono::steady_clock::now());
  std::uint64_t passed = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& f : files) {
    detail::for_each_line(f, budget, {"\"no_such_member\""}, {}, [&](std::string_view) { ++passed; });
  }
  double secs = since(t0);
  fmt::print("{{\"seconds\":{:.3f},\"bytes\":{},\"passed\":{}}}\n", secs, bytes, passed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "generate" && argc == 5) return generate(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
  if (cmd == "scan" && (argc == 4 || argc == 5)) {
    unsigned workers = argc == 5 ? static_cast<unsigned>(std::atoi(argv[4])) : scan_workers(16);
    return scan(argv[2], std::atoi(argv[3]), workers);
  }
  if (cmd == "reject" && argc == 3) return reject(argv[2]);
  fmt::print(stderr, "usage: {} generate HOME MB DAYS | scan HOME DAYS [WORKERS] | reject HOME\n", argv[0]);
  return 2;
}
