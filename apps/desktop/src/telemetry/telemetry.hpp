#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "main/cloud_client.hpp"
#include "telemetry/event.hpp"

namespace tv4::telemetry {

inline constexpr std::size_t kQueueLimit = 200;
inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::string_view kEventsPath = "/v1/quill/telemetry/events";

// Queues one event when telemetry is on; the oldest are dropped beyond 200.
// Wakes the flusher once a batch is full.
void track_event(main::TelemetryHandle& handle, std::string_view event, std::string_view target,
                 std::string_view result, std::string_view locale,
                 std::optional<std::chrono::milliseconds> duration = std::nullopt,
                 std::optional<nlohmann::json> properties = std::nullopt);

// What became of one batch.
struct SendOutcome {
  std::optional<int> status;  // none: no answer (network error, not sent)
};
// Posts one batch to the cloud API path. The sealed transport comes with the
// cloud client; until then the default sender sends nothing.
using Sender = std::function<http::Task<SendOutcome>(const main::CloudClient& cloud, std::string path,
                                                     std::vector<BehaviorEventRecord> batch)>;
Sender unsent_sender();

enum class PassResult { Idle, Sent, Dropped, Requeued };

// One pass: up to 20 events from the front. 2xx: sent; 4xx: dropped; anything
// else puts them back in front (the queue never grows past 200). Idle when the
// queue is empty or the client has no API base.
http::Task<PassResult> flush_pass(main::TelemetryHandle& handle, const main::CloudClient& cloud,
                                  Sender send = unsent_sender());

// The wait after a pass: 15 s, after consecutive failures 30 s, 60 s, then 300 s.
std::chrono::seconds next_interval(unsigned consecutive_failures);

// Runs until the runtime ends: waits for the interval or a wake, then
// flushes. Skips a turn while telemetry is off or no API base is set.
http::Task<void> flush_task(std::shared_ptr<main::TelemetryHandle> handle, main::CloudClient cloud,
                            Sender send = unsent_sender());

// Text cut to at most `max_chars` characters (UTF-8 code points).
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace tv4::telemetry
