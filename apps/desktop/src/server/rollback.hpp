#pragma once

#include <optional>
#include <string_view>

#include "app_state/app_state.hpp"
#include "config_editor/error.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::server {

// A restore point of an agent edit, which only the agent undo may roll back.
// One that cannot be inspected counts as one; an unknown id does not.
bool is_agent_restore_point(const app_state::CoreContext& core, std::string_view snapshot_id);

// Under the core lock: restores the point unless there is no store or it is
// an agent's, then makes the endpoint scan stale and rescans dead proxies.
// Returns the store's failure, except "snapshot not found".
std::optional<config_editor::ConfigEditorError> rollback_restore_point(app_state::CoreContext& core,
                                                                       std::string_view snapshot_id);

// POST /api/presets/{preset_id}/rollback
http::Task<http::Response> rollback_preset(app_state::AppState state, http::Request req);
// POST /api/snapshots/{snapshot_id}/rollback
http::Task<http::Response> rollback_snapshot(app_state::AppState state, http::Request req);

}  // namespace tv4::server
