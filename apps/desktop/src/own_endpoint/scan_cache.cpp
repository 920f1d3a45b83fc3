#include "own_endpoint/scan_cache.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include "own_endpoint/scan.hpp"

namespace tv4::own_endpoint {

namespace {

using app_state::CoreContext;
using Clock = std::chrono::steady_clock;

// How long a stale refresh waits for a core lock that something other than a
// scan holds. Short holders let go well within it; past it the holder is an
// install or an upgrade that may run for minutes, and the last scan stands.
constexpr std::chrono::milliseconds kCoreLockPatience{250};

struct ScanOutcome {
  // Kept: the core lock was held by a long run; the state keeps its last list.
  enum class Kind { Reused, Computed, Kept, Failed } kind = Kind::Failed;
  std::vector<std::string> list;
  std::uint64_t generation = 0;
  importers::SharedEndpointScanCache cache;
};

// The caches as start-up shares them; a state built by hand reaches them
// through the core context.
importers::SharedEndpointScanCache scan_cache(const app_state::AppState& state) {
  if (state.endpoint_scan) return state.endpoint_scan;
  return state.core->with([](const CoreContext& c) { return c.endpoint_scan; });
}

std::optional<ScanOutcome> fresh_scan(const importers::SharedEndpointScanCache& cache) {
  std::lock_guard lock(cache->mutex);
  if (!importers::endpoint_scan_fresh(cache->value, Clock::now())) return std::nullopt;
  return ScanOutcome{ScanOutcome::Kind::Reused, *cache->value.value, cache->value.generation, cache};
}

// Counts a scan in the cache while it runs, so that other refreshes wait for
// its list instead of taking the lock for a long run.
struct ScanMark {
  explicit ScanMark(importers::SharedEndpointScanCache c) : cache(std::move(c)) {
    std::lock_guard lock(cache->mutex);
    ++cache->value.scanning;
  }
  ~ScanMark() {
    {
      std::lock_guard lock(cache->mutex);
      --cache->value.scanning;
    }
    cache->value.changed.notify_all();
  }
  ScanMark(const ScanMark&) = delete;
  ScanMark& operator=(const ScanMark&) = delete;
  importers::SharedEndpointScanCache cache;
};

// Blocking, under the core lock: reuse what another refresh stored meanwhile,
// else scan and store unless an invalidation came in between.
ScanOutcome recompute(CoreContext& core, const importers::SharedEndpointScanCache& cache) {
  if (auto reused = fresh_scan(cache)) return *reused;
  const ScanMark mark(cache);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(cache->mutex);
    generation = cache->value.generation;
  }
  std::vector<std::string> list = scan_own_endpoint_tools(core);
  {
    std::lock_guard lock(cache->mutex);
    if (cache->value.generation == generation) {
      cache->value.value = list;
      cache->value.computed_at = Clock::now();
    }
  }
  return ScanOutcome{ScanOutcome::Kind::Computed, std::move(list), generation, cache};
}

// Blocking: waits for a scan that another refresh runs, else scans itself,
// unless the core lock stays held by something else.
ScanOutcome recompute_or_keep(const app_state::AppState& state,
                              const importers::SharedEndpointScanCache& cache) {
  for (;;) {
    {
      std::unique_lock lock(cache->mutex);
      cache->value.changed.wait(lock, [&] {
        return cache->value.scanning == 0 || importers::endpoint_scan_fresh(cache->value, Clock::now());
      });
    }
    if (auto reused = fresh_scan(cache)) return *reused;
    std::optional<ScanOutcome> outcome;
    if (state.core->try_with_for(kCoreLockPatience,
                                 [&](CoreContext& core) { outcome = recompute(core, cache); }))
      return std::move(*outcome);
    std::lock_guard lock(cache->mutex);
    if (cache->value.scanning == 0) return ScanOutcome{ScanOutcome::Kind::Kept, {}, 0, cache};
  }
}

http::Task<ScanOutcome> endpoint_scan_outcome(app_state::AppState state) {
  const importers::SharedEndpointScanCache cache = scan_cache(state);
  // A fresh list needs neither the core lock nor the blocking pool.
  if (auto fast = fresh_scan(cache)) co_return std::move(*fast);
  ScanOutcome outcome;
  try {
    co_await http::run_blocking([&] { outcome = recompute_or_keep(state, cache); });
  } catch (const std::exception&) {
    outcome = ScanOutcome{};
  }
  co_return outcome;
}

}  // namespace

http::Task<ToolList> refresh_endpoint_scan_cached(app_state::AppState state) {
  ScanOutcome outcome = co_await endpoint_scan_outcome(state);
  co_return state.state->with([&](state::DesktopState& s) -> ToolList {
    if (outcome.kind == ScanOutcome::Kind::Failed) {
      s.own_endpoint_tools.reset();
    } else if (outcome.kind != ScanOutcome::Kind::Kept) {
      std::lock_guard lock(outcome.cache->mutex);
      if (outcome.cache->value.generation == outcome.generation)
        s.own_endpoint_tools = std::move(outcome.list);
    }
    return s.own_endpoint_tools;
  });
}

http::Task<state::DesktopState> refreshed_state_snapshot(app_state::AppState state) {
  (void)co_await refresh_endpoint_scan_cached(state);
  co_return state.state->with([](const state::DesktopState& s) { return s.clone(); });
}

http::Task<bool> relay_text_mode(app_state::AppState state) {
  const ToolList tools = co_await refresh_endpoint_scan_cached(state);
  co_return state.state->with([&](const state::DesktopState& s) {
    if (s.declared_relay || s.partner_mode) return true;
    return !tools || !tools->empty();
  });
}

}  // namespace tv4::own_endpoint
