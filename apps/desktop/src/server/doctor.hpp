#pragma once

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "relay_doctor/doctor_scan.hpp"

namespace tv4::server {

// The dead-proxy scan and probe on the blocking pool with a copy of the
// engine context; any failure gives the empty status.
http::Task<relay_doctor::DeadProxySummary> run_dead_proxy_probe(app_state::AppState state);

// POST /api/doctor/scan: probes, then rebuilds the five doctor rows.
http::Task<http::Response> doctor_scan(app_state::AppState state, http::Request req);
// POST /api/doctor/fix: probes, then rewrites the dead-proxy and sandbox rows
// with the outcome (this endpoint repoints nothing).
http::Task<http::Response> doctor_fix(app_state::AppState state, http::Request req);

}  // namespace tv4::server
