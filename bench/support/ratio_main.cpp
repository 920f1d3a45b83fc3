// A benchmark main that prints, after Google Benchmark's own table, each
// registered subject's time as a ratio of its baseline from the same run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <vector>

#include "support/ratio.hpp"

namespace tv4::bench {
namespace {

std::vector<std::pair<std::string, std::string>>& ratios() {
  static std::vector<std::pair<std::string, std::string>> r;
  return r;
}

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times_;
};

}  // namespace

bool register_ratio(std::string subject, std::string baseline) {
  ratios().emplace_back(std::move(subject), std::move(baseline));
  return true;
}

}  // namespace tv4::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tv4::bench::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!tv4::bench::ratios().empty()) fmt::print("\nratios (subject / baseline, same run):\n");
  for (const auto& [subject, baseline] : tv4::bench::ratios()) {
    auto s = reporter.times_.find(subject);
    auto b = reporter.times_.find(baseline);
    if (s == reporter.times_.end() || b == reporter.times_.end() || b->second <= 0) continue;
    fmt::print("  {} / {} = {:.2f}\n", subject, baseline, s->second / b->second);
  }
  return 0;
}
