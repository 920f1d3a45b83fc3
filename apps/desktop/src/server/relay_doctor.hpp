#pragma once

#include <expected>

#include "http/async.hpp"
#include "http/message.hpp"
#include "relay_doctor/model.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// GET /api/doctor/relay/providers.
http::Response relay_providers(const app_state::AppState& state, const http::Request& req);
// POST /api/doctor/relay/scan.
http::Task<http::Response> relay_doctor_scan(app_state::AppState state, http::Request req);

std::expected<relay_doctor::RelayDoctorScanPayload, http::Response> extract_scan_payload(
    const http::Request& req);

}  // namespace tv4::server
