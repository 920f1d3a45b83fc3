#include "telemetry/telemetry.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <utility>

#include "cloud_client/request.hpp"
#include "cloud_client/session.hpp"
#include "main/app_state.hpp"

namespace tv4::telemetry {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 5> kUrgentEvents = {"login_success", "login_error", "logout",
                                                           "tool_install_done", "report_export_done"};

bool is_set(std::string_view base) { return base.find_first_not_of(" \t\r\n") != std::string_view::npos; }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `i` and its length; a stray byte stands for itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

nlohmann::ordered_json record_json(const BehaviorEventRecord& r) {
  nlohmann::ordered_json out;
  out["client_ts"] = r.client_ts;
  out["surface"] = r.surface;
  out["app_version"] = r.app_version;
  out["os_version"] = r.os_version;
  out["locale"] = r.locale;
  out["anon_device_id"] = r.anon_device_id;
  out["session_id"] = r.session_id;
  out["event_name"] = r.event_name;
  out["target"] = r.target;
  out["result"] = r.result;
  if (r.duration_ms) out["duration_ms"] = *r.duration_ms;
  if (r.props) out["props"] = *r.props;
  return out;
}

std::string batch_body(const main::CloudClient& cloud, const std::vector<std::string>& events) {
  std::string body = "{\"device_id_hash\":" + nlohmann::json(cloud.device_id_hash).dump() + ",\"events\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) body += ',';
    body += events[i];
  }
  body += ']';
  if (auto token = cloud_client::desktop_session_token(cloud)) {
    try {
      body += ",\"desktop_session_token\":" + nlohmann::json(*token).dump();
    } catch (const nlohmann::json::exception&) {
      // A token that is not UTF-8 cannot be sent; the batch goes without it.
    }
  }
  body += '}';
  return body;
}

// A coroutine function, not a lambda: g++ 12 mishandles coroutine lambdas.
http::Task<void> wait_on_signal(std::shared_ptr<http::Signal> wake, std::chrono::seconds interval) {
  co_await wake->wait_for(interval);
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(text, start);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

void track_event(main::TelemetryHandle& handle, std::string_view event_name, std::string_view target,
                 std::string_view result, std::string_view lang, std::optional<std::uint64_t> duration_ms,
                 std::optional<nlohmann::json> props) {
  if (!handle.enabled || !handle.enabled->load(std::memory_order_relaxed)) return;
  const std::string_view name = trim_unicode(event_name);
  if (name.empty()) return;

  BehaviorEventRecord record;
  record.client_ts = unix_millis();
  record.surface = "desktop_mac";
  record.app_version = "0.14.2";
  record.os_version = "macos-x64";
  record.locale = cut_chars(trim_unicode(lang), 16);
  record.anon_device_id = handle.anon_device_id;
  record.session_id = handle.session_id;
  record.event_name = std::string(name);
  record.target = cut_chars(trim_unicode(target), 80);
  const std::string_view res = trim_unicode(result);
  record.result = res.empty() ? "ok" : std::string(res);
  record.duration_ms = duration_ms;
  if (props && !props->is_null()) record.props = std::move(props);

  const std::size_t queued = handle.queue->with([&](auto& q) {
    if (q.size() >= kQueueLimit) q.pop_front();
    q.push_back(std::move(record));
    return q.size();
  });
  const bool urgent = std::find(kUrgentEvents.begin(), kUrgentEvents.end(), name) != kUrgentEvents.end();
  if ((queued >= kBatchSize || urgent) && handle.wake) handle.wake->notify();
}

std::vector<BehaviorEventRecord> take_batch(Queue& queue) {
  return queue.with([](auto& q) {
    const std::size_t n = std::min(q.size(), kBatchSize);
    std::vector<BehaviorEventRecord> out(std::make_move_iterator(q.begin()),
                                         std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(n)));
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
  });
}

std::vector<std::string> batch_to_json(const std::vector<BehaviorEventRecord>& records) {
  std::vector<std::string> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    try {
      out.push_back(record_json(r).dump());
    } catch (const nlohmann::json::exception&) {
      // Left out; the rest of the batch still goes.
    }
  }
  return out;
}

void requeue_batch(const std::atomic<bool>& enabled, Queue& queue, std::vector<BehaviorEventRecord> records) {
  if (!enabled.load()) return;
  queue.with([&](auto& q) {
    for (auto it = records.rbegin(); it != records.rend() && q.size() < kQueueLimit; ++it)
      q.push_front(std::move(*it));
  });
}

http::Task<PassResult> flush_pass(main::TelemetryHandle& handle, const main::CloudClient& cloud) {
  if (!handle.enabled->load() || !handle.has_queued()) co_return PassResult::Idle;
  if (!is_set(cloud.api_base)) co_return PassResult::Idle;
  std::vector<BehaviorEventRecord> batch = take_batch(*handle.queue);
  if (batch.empty()) co_return PassResult::Idle;
  const std::vector<std::string> events = batch_to_json(batch);
  if (events.empty()) co_return PassResult::Dropped;

  auto answer = co_await cloud_client::post_sealed_text(cloud, std::string(kEventsPath),
                                                        batch_body(cloud, events), false);
  if (answer && answer->status >= 200 && answer->status <= 299) co_return PassResult::Sent;
  if (answer && answer->status >= 400 && answer->status <= 499) co_return PassResult::Dropped;
  requeue_batch(*handle.enabled, *handle.queue, std::move(batch));
  co_return PassResult::Requeued;
}

std::chrono::seconds next_interval(PassResult result, std::chrono::seconds current) {
  if (result != PassResult::Requeued) return 15s;
  if (current < 16s) return 30s;
  if (current <= 30s) return 60s;
  return 300s;
}

Timer signal_timer() { return &wait_on_signal; }

http::Task<void> flush_task(std::shared_ptr<main::TelemetryHandle> handle, main::CloudClient cloud,
                            Timer timer) {
  std::chrono::seconds interval = 15s;
  for (;;) {
    co_await timer(handle->wake, interval);
    const PassResult result = co_await flush_pass(*handle, cloud);
    interval = next_interval(result, interval);
  }
}

}  // namespace tv4::telemetry
