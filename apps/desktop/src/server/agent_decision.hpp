#pragma once

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace tv4::server {

// POST /api/agent/decision: the user's answer to a confirm card. Empty
// bodies: 204, 401, 403, 404 or 409.
http::Response agent_decision(const app_state::AppState& state, const http::Request& req);

}  // namespace tv4::server
