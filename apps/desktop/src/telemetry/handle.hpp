#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/locked.hpp"
#include "http/async.hpp"
#include "telemetry/event.hpp"

namespace tv4::telemetry {

struct TelemetryHandle {
  std::string anon_device_id;  // sha256 hex of "tolvane-telemetry-v1:" + device_id_hash
  std::string session_id;      // "ds_" + 24 hex digits, new per process
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<app::Locked<std::deque<BehaviorEventRecord>>> queue;
  std::shared_ptr<http::Signal> wake;

  static TelemetryHandle create(std::string_view device_id_hash, bool enabled);
  bool has_queued() const;
};

}  // namespace tv4::telemetry
