#pragma once

#include "http/async.hpp"
#include "http/message.hpp"
#include "main/app_state.hpp"

namespace tv4::server {

// POST /api/tools/rescan: detection under the state lock, then the endpoint
// scan invalidated; answers the refreshed state. Nothing is saved.
http::Task<http::Response> rescan_tools(main::AppState state, http::Request req);

}  // namespace tv4::server
