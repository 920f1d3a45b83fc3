#include "blueprints/relay_tools.hpp"

#include <pthread.h>

#include <thread>

#include "own_endpoint/scan.hpp"

namespace tv4::blueprints {

namespace {

using Clock = std::chrono::steady_clock;

// Clears the busy mark and wakes the waiters when the job ends, however it ends.
struct BusyMarkRelease {
  importers::SharedEndpointScanCache cache;
  ~BusyMarkRelease() {
    {
      std::lock_guard lock(cache->mutex);
      cache->value.busy = false;
    }
    cache->value.changed.notify_all();
  }
};

}  // namespace

void relay_tools_scan_job(RelayToolsJob job) {
  const importers::SharedEndpointScanCache cache = job.shared.endpoint_scan;
  const BusyMarkRelease release{cache};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache->mutex);
    if (importers::endpoint_scan_fresh(cache->value, Clock::now())) return;
    generation = cache->value.generation;
  }
  std::vector<std::string> list = own_endpoint::scan_own_endpoint_tools(*job.scan);
  job.scan.reset();
  std::lock_guard lock(cache->mutex);
  if (cache->value.generation != generation) return;
  cache->value.value = std::move(list);
  cache->value.computed_at = Clock::now();
  cache->value.changed.notify_all();
}

void relay_tools_thread_main(RelayToolsJob job) {
  pthread_setname_np(pthread_self(), kRelayToolsThreadName);
  try {
    relay_tools_scan_job(std::move(job));
  } catch (...) {
    // The cache keeps what it held; the busy mark is already clear.
  }
}

std::optional<std::vector<std::string>> run_on_relay_tools_thread(const app_state::CoreContext& core) {
  const importers::SharedEndpointScanCache cache = core.endpoint_scan;
  const auto deadline = Clock::now() + kRelayToolsWait;
  std::unique_lock lock(cache->mutex);
  if (!cache->value.busy) {
    cache->value.busy = true;
    try {
      std::thread(relay_tools_thread_main, RelayToolsJob{core, core}).detach();
    } catch (const std::system_error&) {
      cache->value.busy = false;
    }
  }
  cache->value.changed.wait_until(lock, deadline, [&] { return !cache->value.busy; });
  return cache->value.value;
}

}  // namespace tv4::blueprints
