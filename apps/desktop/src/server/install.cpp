#include "server/install.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <map>
#include <optional>

#include "blueprints/availability.hpp"
#include "blueprints/install.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "pc_ops/executor.hpp"
#include "pc_ops/runner.hpp"
#include "platform/locations.hpp"
#include "server/events.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/state_endpoint.hpp"
#include "state/persistence.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"

namespace tv4::server {

namespace {

enum class Kind { Install, Preset };

http::Task<http::Response> run_and_record(app_state::AppState state, http::Request req, Kind kind) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  const std::string id(req.param(kind == Kind::Install ? "app_id" : "preset_id").value_or(""));
  blueprints::RunResult result = std::unexpected(std::string());
  // The run waits for the core lock and holds it on the blocking pool, so the
  // I/O threads keep answering while an install takes minutes.
  co_await http::run_blocking([&] {
    state.core->with([&](app_state::CoreContext& core) {
      result = kind == Kind::Install ? blueprints::install_app_blueprint(core, id)
                                     : blueprints::apply_preset(core, id);
    });
  });
  if (!result) co_return http::Response::text(400, result.error());
  const std::filesystem::path path = state.state_path;
  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      if (kind == Kind::Install) {
        blueprints::record_install(s, id, *result);
      } else {
        blueprints::record_preset_apply(s, id, *result);
      }
      state::save_desktop_state_logged(s, path);
    });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return http::Response::with_type(200, "application/json", snapshot.serialize_compact());
}

// The refusal of an app not made for this system; none for every other id
// (an unknown one fails in the run as before).
std::optional<std::string> refusal_here(const std::string& app_id) {
  auto catalogue = blueprints::manifest();
  if (!catalogue) return std::nullopt;
  const auto it = catalogue->get().apps.find(app_id);
  if (it == catalogue->get().apps.end()) return std::nullopt;
  if (auto missing = blueprints::unavailable_on(catalogue->get(), it->second)) return missing->reason;
  return std::nullopt;
}

nlohmann::json availability_of(const blueprints::VerifiedManifest& catalogue,
                               const std::map<std::string, blueprints::Blueprint, std::less<>>& entries) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [id, bp] : entries) {
    auto missing = blueprints::unavailable_on(catalogue, bp);
    if (!missing) {
      out[id] = {{"available", true}};
      continue;
    }
    out[id] = {{"available", false},
               {"supported_os", missing->supported_os},
               {"needs_app", missing->needs_app ? nlohmann::json(*missing->needs_app) : nlohmann::json()},
               {"reason", missing->reason}};
  }
  return out;
}

nlohmann::json ops_availability() {
  nlohmann::json out = nlohmann::json::object();
  for (std::string_view op : pc_ops::kCatalogueOps) {
    auto refused = pc_ops::op_unavailable_here(op);
    out[std::string(op)] = refused ? nlohmann::json{{"available", false}, {"reason", *refused}}
                                   : nlohmann::json{{"available", true}};
  }
  return out;
}

}  // namespace

http::Response catalogue_availability(const app_state::AppState& state, const http::Request& req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    return http::Response::empty(status);
  auto catalogue = blueprints::manifest();
  if (!catalogue) return http::Response::text(500, catalogue.error());
  const nlohmann::json body = {{"os", std::string(platform::current_os_name())},
                               {"apps", availability_of(catalogue->get(), catalogue->get().apps)},
                               {"presets", availability_of(catalogue->get(), catalogue->get().presets)},
                               {"ops", ops_availability()}};
  return http::Response::with_type(200, "application/json", body.dump());
}

http::Task<http::Response> install_app(app_state::AppState state, http::Request req) {
  return run_and_record(std::move(state), std::move(req), Kind::Install);
}

http::Task<http::Response> apply_preset(app_state::AppState state, http::Request req) {
  return run_and_record(std::move(state), std::move(req), Kind::Preset);
}

void spawn_pc_op_stream(app_state::AppState state, std::string op_id, nlohmann::json params, std::string lang,
                        http::BodySender frames) {
  http::spawn(pc_ops::run_pc_op_stream(std::move(state), std::move(op_id), std::move(params), std::move(lang),
                                       std::move(frames)));
}

http::Response install_app_stream(app_state::AppState state, const http::Request& req) {
  auto query = extract_query(req);
  if (!query) return std::move(query.error());
  auto lang = query->text("lang");
  if (!lang) return query_refusal(lang.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    return http::Response::empty(status);
  const std::string app_id(req.param("app_id").value_or(""));
  if (auto refused = refusal_here(app_id)) return http::Response::text(400, *refused);
  const std::string language = lang->value_or("zh");
  telemetry::track_event(*state.telemetry, "tool_install_click", app_id, "ok", language);
  auto [tx, rx] = http::body_channel();
  spawn_pc_op_stream(state, "install_ai_app", nlohmann::json{{"app_id", app_id}}, language, std::move(tx));
  return http::sse_response(std::move(rx));
}

}  // namespace tv4::server
