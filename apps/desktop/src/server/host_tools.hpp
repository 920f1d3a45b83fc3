#pragma once

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::server {

// POST /api/tools/rescan: detection under the state lock, then the endpoint
// scan invalidated; answers the refreshed state. Nothing is saved.
http::Task<http::Response> rescan_tools(app_state::AppState state, http::Request req);

}  // namespace tv4::server
