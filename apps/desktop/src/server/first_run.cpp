#include "server/first_run.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "own_endpoint/scan_cache.hpp"
#include "relay_doctor/profile.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/state_endpoint.hpp"
#include "state/persistence.hpp"

namespace tv4::server {

namespace {

struct Declared {
  bool valid = false;
  std::optional<std::string> relay;  // none: declared_relay stays as it was
};

// Exact comparisons: no trimming, no case folding.
Declared declared_relay_of(const FirstRunPayload& p) {
  if (p.source == "relay") {
    if (!p.provider_id) return {};
    for (const auto& profile : relay_doctor::profile::load_provider_profiles()) {
      if (profile.id == *p.provider_id) return {true, profile.id};
    }
    return {};
  }
  if (p.source == "other_relay") return {true, "other"};
  if (p.source == "none" || p.source == "skip") return {true, std::nullopt};
  return {};
}

}  // namespace

std::expected<FirstRunPayload, http::Response> extract_first_run_payload(const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"source", "provider_id"});
  auto body = extract_json(req, kShape);
  if (!body) return std::unexpected(std::move(body.error()));
  RecordReader r(*body, "struct FirstRunPayload");
  FirstRunPayload p;
  if (auto source = r.required_string("source")) p.source = std::move(*source);
  p.provider_id = r.optional_string("provider_id");
  if (!r.ok()) return std::unexpected(shape_refusal(*r.error()));
  return p;
}

http::Task<http::Response> first_run(app_state::AppState state, http::Request req) {
  auto payload = extract_first_run_payload(req);
  if (!payload) co_return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const Declared declared = declared_relay_of(*payload);
  if (!declared.valid) co_return http::Response::empty(400);

  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      s.first_run_done = true;
      if (declared.relay) s.declared_relay = declared.relay;
      state::save_desktop_state_logged(s, state.state_path);
    });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return http::Response::with_type(200, "application/json", snapshot.serialize_compact());
}

http::Task<http::Response> sync_all_apps(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  std::string body;
  co_await http::run_blocking([&] {
    body = state.state->with([&](state::DesktopState& s) {
      relay_doctor::profile::refresh_installed_api_sources(s);
      state::save_desktop_state_logged(s, state.state_path);
      return s.serialize_compact();
    });
  });
  co_return http::Response::with_type(200, "application/json", std::move(body));
}

}  // namespace tv4::server
