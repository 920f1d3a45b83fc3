#pragma once

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// POST /api/settings/agent-tools: sets any of the three agent-tool switches
// and the notice flag. The change is made on a copy and only replaces the
// shared state once desktop_state.json holds it.
http::Task<http::Response> set_agent_tools(app_state::AppState state, http::Request req);

}  // namespace tv4::server
