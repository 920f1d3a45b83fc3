#include "server/state_endpoint.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include "own_endpoint/scan.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "relay_doctor/dead_proxy_probe.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "server/guard.hpp"

namespace tv4::server {

namespace {

using Clock = std::chrono::steady_clock;

importers::SharedDeadProxyCache dead_proxy_cache(const app_state::AppState& state) {
  if (state.dead_proxy) return state.dead_proxy;
  return state.core->with([](const app_state::CoreContext& c) { return c.dead_proxy; });
}

// The dead-proxy cache when a re-probe is due.
importers::SharedDeadProxyCache due_dead_proxy_cache(const app_state::AppState& state) {
  importers::SharedDeadProxyCache cache = dead_proxy_cache(state);
  std::lock_guard lock(cache->mutex);
  if (!relay_doctor::dead_proxy_probe_due(cache->value, Clock::now())) return {};
  return cache;
}

}  // namespace

http::Task<http::Response> get_state(app_state::AppState state, http::Request req) {
  (void)co_await own_endpoint::refresh_endpoint_scan_cached(state);

  if (auto cache = due_dead_proxy_cache(state)) {
    std::optional<importers::DeadProxyStatus> changed;
    try {
      co_await http::run_blocking([&] { changed = relay_doctor::reprobe_dead_proxies(cache); });
    } catch (const std::exception&) {
      changed.reset();  // the doctor row stays as it was
    }
    if (changed)
      state.state->with([&](state::DesktopState& s) {
        relay_doctor::upsert_dead_proxy_check(s, relay_doctor::dead_proxy_check(*changed));
      });
  }

  const bool local = check_local_request(req.headers, state.session_token) == 0;
  // Written under the lock straight away: cheaper than a copy of the record.
  std::string body = state.state->with([&](const state::DesktopState& s) {
    return local ? s.serialize_compact() : s.serialize_compact_without_key();
  });
  co_return http::Response::with_type(200, "application/json", std::move(body));
}

bool relay_context_rule(const own_endpoint::ToolList&, const state::DesktopState& state) {
  return state.declared_relay.has_value() || state.partner_mode;
}

}  // namespace tv4::server
