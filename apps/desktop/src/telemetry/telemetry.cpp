#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <utility>

#include "main/app_state.hpp"

namespace tv4::telemetry {

namespace {

http::Task<SendOutcome> send_nothing(const main::CloudClient&, std::string,
                                     std::vector<BehaviorEventRecord>) {
  co_return SendOutcome{};
}

bool is_set(std::string_view base) { return base.find_first_not_of(" \t\r\n") != std::string_view::npos; }

}  // namespace

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0, i = 0;
  for (; i < text.size(); ++i) {
    // A byte that does not continue a sequence starts a new character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) break;
      ++chars;
    }
  }
  return std::string(text.substr(0, i));
}

void track_event(main::TelemetryHandle& handle, std::string_view event, std::string_view target,
                 std::string_view result, std::string_view locale,
                 std::optional<std::chrono::milliseconds> duration,
                 std::optional<nlohmann::json> properties) {
  if (!handle.enabled || !handle.enabled->load()) return;
  BehaviorEventRecord record;
  record.event = std::string(event);
  record.target = cut_chars(target, 80);
  record.result = result.empty() ? "ok" : std::string(result);
  record.locale = cut_chars(locale, 16);
  if (duration) record.duration_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration->count()));
  record.properties = std::move(properties);
  record.at_ms = main::unix_millis_now();
  const std::size_t queued = handle.queue->with([&](auto& q) {
    q.push_back(std::move(record));
    while (q.size() > kQueueLimit) q.pop_front();
    return q.size();
  });
  if (queued >= kBatchSize && handle.wake) handle.wake->notify();
}

Sender unsent_sender() { return &send_nothing; }

http::Task<PassResult> flush_pass(main::TelemetryHandle& handle, const main::CloudClient& cloud,
                                  Sender send) {
  if (!is_set(cloud.api_base)) co_return PassResult::Idle;
  std::vector<BehaviorEventRecord> batch = handle.queue->with([](auto& q) {
    const std::size_t n = std::min(q.size(), kBatchSize);
    std::vector<BehaviorEventRecord> out(std::make_move_iterator(q.begin()),
                                         std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(n)));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  });
  if (batch.empty()) co_return PassResult::Idle;
  std::vector<BehaviorEventRecord> copy = batch;
  const SendOutcome outcome = co_await send(cloud, std::string(kEventsPath), std::move(copy));
  if (outcome.status && *outcome.status >= 200 && *outcome.status < 300) co_return PassResult::Sent;
  if (outcome.status && *outcome.status >= 400 && *outcome.status < 500) co_return PassResult::Dropped;
  handle.queue->with([&](auto& q) {
    // Events queued meanwhile are newer: the batch goes back in front of
    // them, and beyond the limit the oldest give way as in track_event.
    q.insert(q.begin(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    while (q.size() > kQueueLimit) q.pop_front();
  });
  co_return PassResult::Requeued;
}

std::chrono::seconds next_interval(unsigned consecutive_failures) {
  switch (consecutive_failures) {
    case 0: return std::chrono::seconds(15);
    case 1: return std::chrono::seconds(30);
    case 2: return std::chrono::seconds(60);
    default: return std::chrono::seconds(300);
  }
}

http::Task<void> flush_task(std::shared_ptr<main::TelemetryHandle> handle, main::CloudClient cloud,
                            Sender send) {
  unsigned failures = 0;
  for (;;) {
    co_await handle->wake->wait_for(next_interval(failures));
    if (!handle->enabled->load() || !is_set(cloud.api_base)) continue;
    const PassResult r = co_await flush_pass(*handle, cloud, send);
    if (r == PassResult::Requeued) {
      ++failures;
    } else if (r != PassResult::Idle) {
      failures = 0;
    }
  }
}

}  // namespace tv4::telemetry
