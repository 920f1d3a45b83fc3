/*
 * Builds the table that maps each method and path to its handler and puts the request guard round
 * it. Handlers that return a task, such as rollback_preset, go through route, and those that
 * return a finished response, such as set_telemetry, go through route_sync. Each lambda that needs
 * the application state holds its own copy, so the router does not depend on the lifetime of the
 * reference passed in. Path placeholders reach a handler as named request parameters.
 */
#include "server/routes.hpp"

#include "server/account.hpp"
#include "server/agent_decision.hpp"
#include "server/agent_tools.hpp"
#include "server/agent_undo.hpp"
#include "server/ask.hpp"
#include "server/auth.hpp"
#include "server/byok.hpp"
#include "server/doctor.hpp"
#include "server/events.hpp"
#include "server/external_url.hpp"
#include "server/first_run.hpp"
#include "server/guard.hpp"
#include "server/host_tools.hpp"
#include "server/install.hpp"
#include "server/kb.hpp"
#include "server/legacy.hpp"
#include "server/ops.hpp"
#include "server/relay_doctor.hpp"
#include "server/replies.hpp"
#include "server/report_file.hpp"
#include "server/rollback.hpp"
#include "server/state_endpoint.hpp"
#include "server/telemetry.hpp"
#include "server/terminal.hpp"
#include "server/tools_audit.hpp"
#include "server/ui_files.hpp"
#include "server/update_check.hpp"
#include "server/upgrade_optimize.hpp"
#include "server/usage_report_routes.hpp"
#include "server/window_routes.hpp"

namespace tv4::server {

http::Router build_router(const app_state::AppState& state) {
  http::Router r;
  // The capture by value matters in all these lambdas: they run long after build_router has
  // returned, when a captured reference could dangle.
  r.route_sync("GET", "/healthz", [state](http::Request) { return healthz(state); });
  // Unlike the rollback handlers, get_state does not refuse a request that fails the local check;
  // it answers with the state serialized without the key. The request is moved in because the
  // coroutine takes it by value and keeps it in its frame across suspensions.
  r.route("GET", "/api/state", [state](http::Request req) { return get_state(state, std::move(req)); });
  r.route("POST", "/api/tools/rescan",
          [state](http::Request req) { return rescan_tools(state, std::move(req)); });
  r.route("POST", "/api/first-run", [state](http::Request req) { return first_run(state, std::move(req)); });
  r.route("POST", "/api/apps/sync-all",
          [state](http::Request req) { return sync_all_apps(state, std::move(req)); });
  // The name in braces must equal the one the handler asks for: POST /api/presets/p1/rollback
  // gives rollback_preset the value "p1" for "preset_id". After a rename on one side only, the
  // handler would fall back to an empty id, find no preset and still answer 200.
  r.route("POST", "/api/presets/{preset_id}/rollback",
          [state](http::Request req) { return rollback_preset(state, std::move(req)); });
  r.route("POST", "/api/snapshots/{snapshot_id}/rollback",
          [state](http::Request req) { return rollback_snapshot(state, std::move(req)); });
  // Two paths share one handler, so a change to ask affects both. The streaming variant below is
  // registered under the second prefix only.
  for (const char* path : {"/api/quill/ask", "/api/tiko/ask"})
    r.route("POST", path, [state](http::Request req) { return ask(state, std::move(req)); });
  r.route_sync("POST", "/api/tiko/ask/stream", [state](http::Request req) { return ask_stream(state, req); });
  r.route_sync("POST", "/api/agent/decision",
               [state](http::Request req) { return agent_decision(state, req); });
  r.route_sync("GET", "/api/events", [state](http::Request req) { return ui_events(state, req); });
  r.route_sync("GET", "/api/window/wake", [state](http::Request req) { return wake_window(state, req); });
  r.route_sync("POST", "/api/window/open", [state](http::Request req) { return open_window(state, req); });
  // This handler needs nothing from the application state, so its lambda captures nothing.
  r.route("GET", "/api/tools/audit", [](http::Request req) { return tools_audit(std::move(req)); });
  r.route("GET", "/api/kb/search", [state](http::Request req) { return kb_search(state, std::move(req)); });
  r.route("GET", "/api/kb/doc/{doc_id}",
          [state](http::Request req) { return kb_doc(state, std::move(req)); });
  r.route("GET", "/api/usage/report",
          [state](http::Request req) { return get_usage_report(state, std::move(req)); });
  r.route("POST", "/api/usage/report/scan",
          [state](http::Request req) { return usage_report_scan(state, std::move(req)); });
  r.route("POST", "/api/report/save-file",
          [state](http::Request req) { return save_report_file(state, std::move(req)); });
  r.route("POST", "/api/system/open-url",
          [state](http::Request req) { return open_external_url(state, std::move(req)); });
  // A task rather than a plain response, because open_terminal hands the launch to run_blocking
  // and may wait about 1.5 seconds while it watches the new process.
  r.route("POST", "/api/open-terminal",
          [state](http::Request req) { return open_terminal(state, std::move(req)); });
  r.route("POST", "/api/settings/agent-tools",
          [state](http::Request req) { return set_agent_tools(state, std::move(req)); });
  r.route("POST", "/api/agent/undo",
          [state](http::Request req) { return agent_undo(state, std::move(req)); });
  r.route("GET", "/api/update/check", [](http::Request) { return check_update(); });
  r.route_sync("GET", "/api/catalogue/availability",
               [state](http::Request req) { return catalogue_availability(state, req); });
  r.route("POST", "/api/apps/{app_id}/install",
          [state](http::Request req) { return install_app(state, std::move(req)); });
  r.route("POST", "/api/presets/{preset_id}/apply",
          [state](http::Request req) { return apply_preset(state, std::move(req)); });
  // The streaming form is a separate path with its own handler, next to the plain install route
  // above, so both have to be registered.
  r.route_sync("POST", "/api/apps/{app_id}/install/stream",
               [state](http::Request req) { return install_app_stream(state, req); });
  r.route_sync("POST", "/api/ops/stream", [state](http::Request req) { return ops_stream(state, req); });
  r.route_sync("POST", "/api/tools/upgrade-optimize/stream",
               [state](http::Request req) { return upgrade_optimize_stream(state, req); });
  r.route_sync("GET", "/api/tools/optimizer-runs", [state](http::Request) { return optimizer_runs(state); });
  r.route("POST", "/api/ops/execute",
          [state](http::Request req) { return ops_execute(state, std::move(req)); });
  r.route_sync("POST", "/api/telemetry/event",
               [state](http::Request req) { return track_telemetry(state, req); });
  // Registered as synchronous, so set_telemetry also saves the state file before it returns its
  // response.
  r.route_sync("POST", "/api/settings/telemetry",
               [state](http::Request req) { return set_telemetry(state, req); });
  r.route("POST", "/api/doctor/relay/scan",
          [state](http::Request req) { return relay_doctor_scan(state, std::move(req)); });
  r.route_sync("GET", "/api/doctor/relay/providers",
               [state](http::Request req) { return relay_providers(state, req); });
  r.route("POST", "/api/auth/start",
          [state](http::Request req) { return auth_start(state, std::move(req)); });
  r.route("POST", "/api/auth/logout",
          [state](http::Request req) { return auth_logout(state, std::move(req)); });
  r.route("GET", "/api/account/summary",
          [state](http::Request req) { return account_summary(state, std::move(req)); });
  r.route("GET", "/auth/callback",
          [state](http::Request req) { return auth_callback(state, std::move(req)); });
  r.route("POST", "/api/legacy/migrate",
          [state](http::Request req) { return legacy_migrate(state, std::move(req)); });
  r.route("POST", "/api/doctor/scan",
          [state](http::Request req) { return doctor_scan(state, std::move(req)); });
  r.route("POST", "/api/doctor/fix",
          [state](http::Request req) { return doctor_fix(state, std::move(req)); });
  // Saving and deleting share one path and differ only in the method, so each needs its own entry.
  r.route("POST", "/api/byok", [state](http::Request req) { return save_byok(state, std::move(req)); });
  r.route("DELETE", "/api/byok", [state](http::Request req) { return delete_byok(state, std::move(req)); });
  r.route("POST", "/api/byok/probe",
          [state](http::Request req) { return probe_byok(state, std::move(req)); });
  r.route_sync("GET", "/", [state](http::Request) { return serve_index(state); });
  // The wildcard overlaps the GET paths registered above and takes what none of them names. It is
  // registered for GET only, and a missing parameter becomes an empty path.
  r.route_sync("GET", "/{*path}",
               [state](http::Request req) { return serve_static(state, req.param("path").value_or("")); });
  // Wraps the finished table, so it comes after the last route. It does not stand in for the token
  // check: rollback_preset, set_telemetry and open_terminal each call check_local_request
  // themselves, and a new handler that needs it must do so too.
  r.layer(guard_request(state));
  return r;
}

}  // namespace tv4::server
