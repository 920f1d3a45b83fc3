#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::server {

using ToolList = std::optional<std::vector<std::string>>;

// The own-endpoint tool list, reused while fresh, else recomputed on the
// blocking pool; stored in the state's own_endpoint_tools unless an
// invalidation came in between. While an install or another long run holds
// the core lock, the state keeps its last list rather than wait. Returns
// what the state holds afterwards.
http::Task<ToolList> refresh_endpoint_scan_cached(app_state::AppState state);
// The refresh, then a copy of the state.
http::Task<state::DesktopState> refreshed_state_snapshot(app_state::AppState state);

// GET /api/state: the refreshed state, with full_api_key null for a request
// that fails the local-request check.
http::Task<http::Response> get_state(app_state::AppState state, http::Request req);

bool relay_context_rule(const ToolList& tools, const state::DesktopState& state);

}  // namespace tv4::server
