#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"

namespace tv4::blueprints {

inline constexpr char kRelayToolsThreadName[] = "tv4-relay-tools";
inline constexpr std::chrono::milliseconds kRelayToolsWait{150};

// The job of one relay-tools thread: `shared` holds the cache handle, `scan`
// is the copy the scan reads and is dropped as soon as the scan is done.
struct RelayToolsJob {
  app_state::CoreContext shared;
  std::optional<app_state::CoreContext> scan;
};

// Refreshes the endpoint-scan cache unless it is fresh; stores nothing when
// an invalidation came during the scan. Clears the busy mark on every path.
void relay_tools_scan_job(RelayToolsJob job);
// Names the thread, runs the job; an exception of the scan ends only the job.
void relay_tools_thread_main(RelayToolsJob job);

// Starts the relay-tools thread unless one is running, waits at most 150 ms
// for it and returns what the cache holds then.
std::optional<std::vector<std::string>> run_on_relay_tools_thread(const app_state::CoreContext& core);

}  // namespace tv4::blueprints
