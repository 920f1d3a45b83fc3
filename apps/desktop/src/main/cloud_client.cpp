#include "main/cloud_client.hpp"

#include "relay_doctor/probe.hpp"

#include "digest/digest.hpp"
#include "random/random.hpp"

namespace tv4::main {

TelemetryHandle TelemetryHandle::create(std::string_view device_id_hash, bool enabled) {
  TelemetryHandle t;
  t.anon_device_id = digest::sha256_hex("tolvane-telemetry-v1:" + std::string(device_id_hash));
  t.session_id = "ds_" + random::hex(24);
  t.enabled = std::make_shared<std::atomic<bool>>(enabled);
  t.queue = std::make_shared<Locked<std::deque<seam::BehaviorEventRecord>>>();
  t.wake = http::Signal::make();
  return t;
}

bool TelemetryHandle::has_queued() const {
  return queue->with([](const auto& q) { return !q.empty(); });
}

relay_doctor::ProbeOutcome RelayProbeFn::operator()(
    const relay_doctor::ProbeTarget& target, const relay_doctor::profile::ProviderProfile& profile) const {
  if (probe) return probe(target, profile);
  return relay_doctor::probe::probe_base(limit, target, profile, std::nullopt);
}

}  // namespace tv4::main
