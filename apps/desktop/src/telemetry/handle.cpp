#include "telemetry/handle.hpp"

#include "digest/digest.hpp"
#include "random/random.hpp"

namespace tv4::telemetry {

TelemetryHandle TelemetryHandle::create(std::string_view device_id_hash, bool enabled) {
  TelemetryHandle t;
  t.anon_device_id = digest::sha256_hex("tolvane-telemetry-v1:" + std::string(device_id_hash));
  t.session_id = "ds_" + random::hex(24);
  t.enabled = std::make_shared<std::atomic<bool>>(enabled);
  t.queue = std::make_shared<app::Locked<std::deque<BehaviorEventRecord>>>();
  t.wake = http::Signal::make();
  return t;
}

bool TelemetryHandle::has_queued() const {
  return queue->with([](const auto& q) { return !q.empty(); });
}

}  // namespace tv4::telemetry
