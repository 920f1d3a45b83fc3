#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/message.hpp"

namespace tv4::server {

// POST /api/apps/{app_id}/install and POST /api/presets/{preset_id}/apply:
// the run on the blocking pool under the core lock, then the record under
// the state lock, answered with the refreshed state.
http::Task<http::Response> install_app(app_state::AppState state, http::Request req);
http::Task<http::Response> apply_preset(app_state::AppState state, http::Request req);

// GET /api/catalogue/availability: the system's name and, per app and
// preset, whether it can be used here, else the systems it is made for and
// the reason.
http::Response catalogue_availability(const app_state::AppState& state, const http::Request& req);

// POST /api/apps/{app_id}/install/stream; an app not made for this system is
// refused with 400 before anything starts.
http::Response install_app_stream(app_state::AppState state, const http::Request& req);

// Starts one operation as its own task; returns at once.
void spawn_pc_op_stream(app_state::AppState state, std::string op_id, nlohmann::json params, std::string lang,
                        http::BodySender frames);

}  // namespace tv4::server
