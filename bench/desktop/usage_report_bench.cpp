// The usage report end to end: GET /api/usage/report for 7, 30 and 90 days
// over one synthetic log corpus, against the scan alone over the same home
// (the ratio is what aggregation, JSON and HTTP add); and the worst case, a
// corpus larger than the time budget, against the budget itself.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "server/routes.hpp"
#include "support/ratio.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/usage_corpus.hpp"
#include "usage_report/report.hpp"

namespace {

namespace fs = std::filesystem;

struct Home {
  explicit Home(std::uint32_t records) {
    corpus = tv4::test::generate_usage_corpus(path, {.seed = 11,
                                                     .now = ::time(nullptr),
                                                     .days = 90,
                                                     .sessions_per_day = 2,
                                                     .records_per_session = records});
  }
  tv4::test::TempDir dir;
  fs::path path = dir.path();
  tv4::test::Corpus corpus;
};

Home& home() {
  static Home h(20);
  return h;
}

struct Server {
  Server() : runtime(tv4::http::RuntimeOptions{2, 4}) {
    ::setenv("HOME", home().path.c_str(), 1);
    auto bound = tv4::http::Server::bind(runtime);
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    tv4::main::AppStateInputs in;
    in.data_dir = data;
    in.ui_port = server->port();
    in.gateway_port = 15790;
    in.cloud =
        tv4::cloud_client::CloudClient::create(data, "http://127.0.0.1:9", tv4::cloud_client::SecretLoader{})
            .value();
    state = tv4::main::make_app_state(std::move(in));
    server->start(tv4::server::build_router(state));
  }
  ~Server() {
    state.shutdown->set();
    server.reset();
  }
  tv4::test::TempDir data_dir;
  fs::path data = data_dir.path();
  tv4::http::Runtime runtime;
  std::unique_ptr<tv4::http::Server> server;
  tv4::app_state::AppState state;
};

void BM_ScanOnly(benchmark::State& state) {
  auto days = static_cast<std::uint32_t>(state.range(0));
  std::string h = home().path.string();
  for (auto _ : state) benchmark::DoNotOptimize(tv4::usage_report::scan_logs(h, days).events.size());
  state.counters["corpus_MB"] = static_cast<double>(home().corpus.bytes) / 1e6;
}
BENCHMARK(BM_ScanOnly)->Arg(7)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

// The second phase alone over the events of one scan.
void BM_AggregateOnly(benchmark::State& state) {
  auto scan = tv4::usage_report::scan_logs(home().path.string(), static_cast<std::uint32_t>(state.range(0)));
  tv4::usage_report::SealContext context{home().path.string(), "bench", "2026-01-01 00:00", "Linux x86_64"};
  for (auto _ : state) benchmark::DoNotOptimize(tv4::usage_report::aggregate(scan, context).total_tokens);
  state.counters["events"] = static_cast<double>(scan.events.size());
}
BENCHMARK(BM_AggregateOnly)->Arg(7)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetReport(benchmark::State& state) {
  static Server server;
  std::string req = "GET /api/usage/report?days=" + std::to_string(state.range(0)) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.server->port()) +
                    "\r\nConnection: close\r\n\r\n";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto res = tv4::test::raw_exchange(server.server->port(), req);
    if (!res || res->status != 200) {
      state.SkipWithError("no report");
      return;
    }
    bytes = res->body.size();
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetReport)->Arg(7)->Arg(30)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime();

// A budget that the 90-day scan of the corpus outlasts: the report waits for
// the budget plus the file in progress, then aggregates what was read.
constexpr auto kShortBudget = std::chrono::milliseconds(40);

void BM_BudgetItself(benchmark::State& state) {
  for (auto _ : state) {
    auto until = std::chrono::steady_clock::now() + kShortBudget;
    while (std::chrono::steady_clock::now() <= until) {
    }
  }
}
BENCHMARK(BM_BudgetItself)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportBudgetSpent(benchmark::State& state) {
  tv4::usage_report::ScanClock clock;
  clock.budget = kShortBudget;
  std::uint64_t events = 0;
  for (auto _ : state) events = tv4::usage_report::scan_usage(home().path.string(), 90, clock).total_events;
  state.counters["events_read"] = static_cast<double>(events);
  state.counters["corpus_MB"] = static_cast<double>(home().corpus.bytes) / 1e6;
}
BENCHMARK(BM_ReportBudgetSpent)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

TV4_BENCH_RATIO("BM_GetReport/7/real_time", "BM_ScanOnly/7/real_time");
TV4_BENCH_RATIO("BM_GetReport/30/real_time", "BM_ScanOnly/30/real_time");
TV4_BENCH_RATIO("BM_GetReport/90/real_time", "BM_ScanOnly/90/real_time");
TV4_BENCH_RATIO("BM_AggregateOnly/90/real_time", "BM_ScanOnly/90/real_time");
TV4_BENCH_RATIO("BM_ReportBudgetSpent/real_time", "BM_BudgetItself/real_time");
