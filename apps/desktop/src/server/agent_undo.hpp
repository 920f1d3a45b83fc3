#pragma once

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// POST /api/agent/undo {"undo_id", "force"}: takes one agent change back.
// 200 with the undo outcome, 404 with an empty body for an unknown id.
http::Task<http::Response> agent_undo(app_state::AppState state, http::Request req);

}  // namespace tv4::server
