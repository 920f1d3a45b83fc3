#pragma once

#include "http/message.hpp"
#include "main/app_state.hpp"

namespace tv4::server {

// POST /api/agent/decision: the user's answer to a confirm card. Empty
// bodies: 204, 401, 403, 404 or 409.
http::Response agent_decision(const main::AppState& state, const http::Request& req);

}  // namespace tv4::server
