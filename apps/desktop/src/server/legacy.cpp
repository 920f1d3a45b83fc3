#include "server/legacy.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include "own_endpoint/scan_cache.hpp"
#include "pc_ops/legacy.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "server/guard.hpp"
#include "server/state_endpoint.hpp"
#include "state/persistence.hpp"

namespace tv4::server {

http::Task<http::Response> legacy_migrate(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  pc_ops::LegacyMigrationResult result = std::unexpected(std::string("legacy scan did not run"));
  try {
    co_await app_state::with_core(
        state.core, [&](app_state::CoreContext& core) { result = pc_ops::run_legacy_migration(core); });
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) co_return http::Response::text(500, "legacy scan stopped: " + result.error());

  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      pc_ops::record_legacy_migration(s, result->snapshot_id, result->fingerprint, result->summary,
                                      result->healed_files.size());
      relay_doctor::fix_dead_proxy_configs(s.doctor_checks, state.data_dir, result->healed_files.size(),
                                           result->left_files.size(), result->left_ports);
      state::save_desktop_state_logged(s, state.state_path);
    });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return http::Response::with_type(200, "application/json", snapshot.serialize_compact());
}

}  // namespace tv4::server
