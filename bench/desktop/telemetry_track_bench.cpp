// The cost of recording a telemetry event on a request path: track_event on
// one thread and with 8 threads contending for the queue, against one
// thread pushing the same record into a mutex-protected bounded deque (no
// trimming, no wake).
#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>

#include "support/ratio.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"

namespace {

namespace telemetry = tv4::telemetry;

tv4::telemetry::TelemetryHandle& shared_handle() {
  static tv4::telemetry::TelemetryHandle h =
      tv4::telemetry::TelemetryHandle::create(std::string(64, 'a'), true);
  return h;
}

void BM_MutexPush(benchmark::State& st) {
  std::mutex mutex;
  std::deque<telemetry::BehaviorEventRecord> queue;
  const auto& h = shared_handle();
  for (auto _ : st) {
    telemetry::BehaviorEventRecord r;
    r.client_ts = 1'760'000'000'000;
    r.surface = "desktop_mac";
    r.app_version = "0.14.2";
    r.os_version = "macos-x64";
    r.locale = "en";
    r.anon_device_id = h.anon_device_id;
    r.session_id = h.session_id;
    r.event_name = "kb_search";
    r.target = "codex";
    r.result = "ok";
    std::lock_guard lock(mutex);
    if (queue.size() >= telemetry::kQueueLimit) queue.pop_front();
    queue.push_back(std::move(r));
  }
}

void BM_TrackEvent(benchmark::State& st) {
  auto& h = shared_handle();
  for (auto _ : st) telemetry::track_event(h, "kb_search", "codex", "", "en");
}

}  // namespace

BENCHMARK(BM_MutexPush)->UseRealTime();
BENCHMARK(BM_TrackEvent)->Threads(1)->Threads(8)->UseRealTime();
TV4_BENCH_RATIO("BM_TrackEvent/real_time/threads:1", "BM_MutexPush/real_time");
TV4_BENCH_RATIO("BM_TrackEvent/real_time/threads:8", "BM_MutexPush/real_time");
