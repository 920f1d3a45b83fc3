#pragma once

// The telemetry queue and its flusher. Recording never blocks on the network
// and never fails its caller; the queue lock is held only for short
// in-memory steps, never across the cloud call. Batches and records are
// never logged.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/async.hpp"
#include "main/cloud_client.hpp"
#include "telemetry/event.hpp"
#include "text/utf8.hpp"

namespace tv4::telemetry {

inline constexpr std::size_t kQueueLimit = 200;
inline constexpr std::size_t kBatchSize = 20;
inline constexpr std::string_view kEventsPath = "/v1/quill/telemetry/events";

using Queue = main::Locked<std::deque<BehaviorEventRecord>>;

// Queues one event when telemetry is on and the trimmed name is not empty;
// beyond 200 the oldest give way. Wakes the flusher once a batch is full or
// for an event that should leave soon (login, logout, finished install or
// export).
void track_event(main::TelemetryHandle& handle, std::string_view event_name, std::string_view target,
                 std::string_view result, std::string_view lang,
                 std::optional<std::uint64_t> duration_ms = std::nullopt,
                 std::optional<nlohmann::json> props = std::nullopt);

// Up to 20 records from the front.
std::vector<BehaviorEventRecord> take_batch(Queue& queue);
// Each record as compact JSON text, in order; a record that cannot be
// written (text that is not UTF-8) is left out.
std::vector<std::string> batch_to_json(const std::vector<BehaviorEventRecord>& records);
// Puts an unsent batch back in front of newer events, as far as the limit
// allows (the batch's oldest give way); dropped when telemetry is off now.
void requeue_batch(const std::atomic<bool>& enabled, Queue& queue, std::vector<BehaviorEventRecord> records);

enum class PassResult { Idle, Sent, Dropped, Requeued };

// One batch to the cloud: 2xx sent, 4xx dropped, anything else (and every
// cloud error) back in front. Idle when off, empty or without an API base.
http::Task<PassResult> flush_pass(main::TelemetryHandle& handle, const main::CloudClient& cloud);

// The wait after a pass: 15 s, but after a failure 30, 60, then 300.
std::chrono::seconds next_interval(PassResult result, std::chrono::seconds current);

// How the flusher waits: until `interval` has passed or `wake` is given.
using Timer =
    std::function<http::Task<void>(std::shared_ptr<http::Signal> wake, std::chrono::seconds interval)>;
Timer signal_timer();

// Runs until the runtime ends: waits, then sends one batch.
http::Task<void> flush_task(std::shared_ptr<main::TelemetryHandle> handle, main::CloudClient cloud,
                            Timer timer = signal_timer());

// Text cut to at most `max_chars` characters (UTF-8 code points).
using text::cut_chars;
// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view text);

}  // namespace tv4::telemetry
