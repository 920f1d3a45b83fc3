#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tv4::telemetry {

// One queued behaviour event, as the flusher sends it.
struct BehaviorEventRecord {
  std::string event;
  std::string target;  // at most 80 characters
  std::string result;  // "ok" when the caller gave none
  std::string locale;  // at most 16 characters
  std::optional<std::uint64_t> duration_ms;
  std::optional<nlohmann::json> properties;
  std::uint64_t at_ms = 0;  // milliseconds since the Unix epoch

  bool operator==(const BehaviorEventRecord&) const = default;
};

}  // namespace tv4::telemetry
