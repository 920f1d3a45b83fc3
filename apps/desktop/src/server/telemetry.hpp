#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

struct TrackTelemetryPayload {
  std::string event_name;
  std::string target;
  std::string result;
  std::string lang;
  std::optional<std::uint64_t> duration_ms;
  std::optional<nlohmann::json> props;
};

// The body as the framework reads it; the refusal is its own 4xx answer.
std::expected<TrackTelemetryPayload, http::Response> extract_track_payload(const http::Request& req);

// POST /api/telemetry/event: records the UI's event; {"ok": true, "enabled": …}.
http::Response track_telemetry(const app_state::AppState& state, const http::Request& req);
// POST /api/settings/telemetry: switches telemetry and answers the whole state.
http::Response set_telemetry(const app_state::AppState& state, const http::Request& req);

}  // namespace tv4::server
