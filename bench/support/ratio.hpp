#pragma once

#include <string>

namespace tv4::bench {

// Declares that `subject` is reported as a ratio of `baseline`, both measured
// in the same run. Call before main (see TV4_BENCH_RATIO).
bool register_ratio(std::string subject, std::string baseline);

}  // namespace tv4::bench

#define TV4_BENCH_CAT2(a, b) a##b
#define TV4_BENCH_CAT(a, b) TV4_BENCH_CAT2(a, b)
#define TV4_BENCH_RATIO(subject, baseline) \
  static const bool TV4_BENCH_CAT(tv4_ratio_, __LINE__) = ::tv4::bench::register_ratio(subject, baseline)
