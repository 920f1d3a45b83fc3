#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "http/async.hpp"

namespace tv4::own_endpoint {

using ToolList = std::optional<std::vector<std::string>>;

// The own-endpoint tool list, reused while fresh, else recomputed on the
// blocking pool; stored in the state's own_endpoint_tools unless an
// invalidation came in between. While an install or another long run holds
// the core lock, the state keeps its last list rather than wait. Returns
// what the state holds afterwards.
http::Task<ToolList> refresh_endpoint_scan_cached(app_state::AppState state);
// The refresh, then a copy of the state.
http::Task<state::DesktopState> refreshed_state_snapshot(app_state::AppState state);
// True when the assistant speaks of a relay: one is declared, partner mode is
// on, or the tool list is unknown or names a tool with an endpoint of its own.
http::Task<bool> relay_text_mode(app_state::AppState state);

}  // namespace tv4::own_endpoint
