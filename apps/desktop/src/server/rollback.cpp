/*
 * Undoes changes recorded in the snapshot store and then updates the desktop state to match. Both
 * handlers take the same path: check the request, restore files under the core lock, answer 500 if
 * that failed, and only then mark the record as restored, save the state and reply with the
 * refreshed state. The core lock and the state lock are taken one after the other, so the state
 * can change between the two steps. Points made by agent edits are told apart by the stored app_id
 * and are not restored here.
 */
#include "server/rollback.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>

#include "agent/tools/undo.hpp"
#include "importers/dead_proxy.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/state_endpoint.hpp"
#include "snapshot_store/store.hpp"
#include "state/persistence.hpp"

namespace tv4::server {

namespace {

using config_editor::ConfigEditorError;

constexpr std::string_view kClaudeDesktopPrefix = "cd3p-";
// Compared with the app_id inside the stored snapshot, not with the snapshot id, so the snapshot
// has to be loaded first.
constexpr std::string_view kAgentPrefix = "agent:";

http::Response state_reply(const state::DesktopState& s) {
  return http::Response::with_type(200, "application/json", s.serialize_compact());
}

// A restore that failed part-way is reported, and the desktop state keeps
// showing the point as not restored, so the user can try again.
http::Response restore_failed(const ConfigEditorError& e) {
  return http::Response::text(500, "restore failed: " + e.message());
}

}  // namespace

bool is_agent_restore_point(const app_state::CoreContext& core, std::string_view snapshot_id) {
  if (!core.snapshot_store) return false;
  auto loaded = snapshot_store::load_snapshot(core.snapshot_store->db_path, snapshot_id);
  if (loaded) return loaded->app_id.starts_with(kAgentPrefix);
  // Any other load error yields true, so rollback_snapshot answers 409 and rollback_restore_point
  // leaves the files alone.
  return loaded.error().kind() != ConfigEditorError::Kind::SnapshotNotFound;
}

std::optional<ConfigEditorError> rollback_restore_point(app_state::CoreContext& core,
                                                        std::string_view snapshot_id) {
  // An empty result means "no failure", not "files restored": callers go on to update the state.
  if (!core.snapshot_store) return std::nullopt;
  if (is_agent_restore_point(core, snapshot_id)) return std::nullopt;
  auto restored = snapshot_store::restore_snapshot(core.snapshot_store->db_path, snapshot_id);
  // Some files may have been written even when the restore failed.
  const importers::ScanInputs inputs = core.scan_inputs();
  importers::invalidate_endpoint_scan(inputs);
  importers::scan_dead_proxies(inputs);
  // A vanished snapshot is not a failure, so a preset that points at one can still be taken out of
  // enabled_presets.
  if (restored || restored.error().kind() == ConfigEditorError::Kind::SnapshotNotFound) return std::nullopt;
  return restored.error();
}

http::Task<http::Response> rollback_preset(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const std::string preset_id(req.param("preset_id").value_or(""));

  // Copies the id out, so the state lock is not held during the restore. A preset that is not
  // enabled skips the restore and still gets a 200 with the current state.
  const auto snapshot_id = state.state->with([&](const state::DesktopState& s) -> std::optional<std::string> {
    const auto it = s.enabled_presets.find(preset_id);
    if (it == s.enabled_presets.end()) return std::nullopt;
    return it->second;
  });
  if (snapshot_id) {
    std::optional<ConfigEditorError> failure;
    co_await app_state::with_core(state.core, [&](app_state::CoreContext& core) {
      failure = rollback_restore_point(core, *snapshot_id);
    });
    if (failure) co_return restore_failed(*failure);
  }

  // Acts on what the map holds now: another request may have changed it meanwhile.
  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      if (const auto it = s.enabled_presets.find(preset_id); it != s.enabled_presets.end()) {
        // Copied before the erase, which destroys the string that the loop below compares with.
        const std::string removed = it->second;
        s.enabled_presets.erase(it);
        for (auto& record : s.snapshots) {
          if (record.snapshot_id == removed) record.restored = true;
        }
      }
      state::save_desktop_state_logged(s, state.state_path);
    });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return state_reply(snapshot);
}

http::Task<http::Response> rollback_snapshot(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const std::string snapshot_id(req.param("snapshot_id").value_or(""));
  if (snapshot_id.starts_with(kClaudeDesktopPrefix))
    co_return http::Response::text(400, "Claude Desktop restore is only supported on Windows");

  bool agent = false;
  std::optional<ConfigEditorError> failure;
  // Classifying and restoring share one hold of the core lock. The separate flag is needed because
  // rollback_restore_point returns nothing for an agent's point, which would read as success.
  co_await app_state::with_core(state.core, [&](app_state::CoreContext& core) {
    agent = is_agent_restore_point(core, snapshot_id);
    if (!agent) failure = rollback_restore_point(core, snapshot_id);
  });
  if (agent) {
    nlohmann::ordered_json body;
    body["code"] = "agent_snapshot";
    body["message"] = "this restore point belongs to an Tolvane change; undo it with POST /api/agent/undo";
    co_return http::status_json_reply(409, body);
  }
  if (failure) co_return restore_failed(*failure);

  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      agent::tools::undo::mark_snapshot_rolled_back(s, snapshot_id);
      state::save_desktop_state_logged(s, state.state_path);
    });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return state_reply(snapshot);
}

}  // namespace tv4::server
