#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "own_endpoint/scan_cache.hpp"

namespace tv4::server {

// GET /api/state: the refreshed state, with full_api_key null for a request
// that fails the local-request check.
http::Task<http::Response> get_state(app_state::AppState state, http::Request req);

bool relay_context_rule(const own_endpoint::ToolList& tools, const state::DesktopState& state);

}  // namespace tv4::server
