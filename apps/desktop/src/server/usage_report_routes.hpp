#pragma once

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// GET /api/usage/report?days=: no session token, but a request a browser
// sends from another site gets an empty 403 (the report is private usage).
http::Task<http::Response> get_usage_report(app_state::AppState state, http::Request req);
// POST /api/usage/report/scan?days=: behind the origin and session-token check.
http::Task<http::Response> usage_report_scan(app_state::AppState state, http::Request req);

}  // namespace tv4::server
