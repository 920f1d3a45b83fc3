#include "server/doctor.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include "relay_doctor/dead_proxy_probe.hpp"
#include "server/guard.hpp"
#include "state/persistence.hpp"

namespace tv4::server {

http::Task<relay_doctor::DeadProxySummary> run_dead_proxy_probe(app_state::AppState state) {
  relay_doctor::DeadProxySummary status;
  try {
    co_await http::run_blocking([&] {
      const importers::ScanInputs inputs =
          state.core->with([](const app_state::CoreContext& c) { return c.scan_inputs(); });
      status = relay_doctor::probe_dead_proxies(inputs);
    });
  } catch (const std::exception&) {
    status = relay_doctor::DeadProxySummary{};
  }
  co_return status;
}

http::Task<http::Response> doctor_scan(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const std::uint16_t port = state.gateway_port->get();
  const bool running = static_cast<bool>(state.gateway_state->get());
  const relay_doctor::DeadProxySummary summary = co_await run_dead_proxy_probe(state);
  std::string body;
  co_await http::run_blocking([&] {
    body = state.state->with([&](state::DesktopState& s) {
      relay_doctor::run_doctor_scan(
          s, state.data_dir, port,
          running ? relay_doctor::GatewayStatus::Listening : relay_doctor::GatewayStatus::Untested, summary);
      state::save_desktop_state_logged(s, state.state_path);
      return s.serialize_compact();
    });
  });
  co_return http::Response::with_type(200, "application/json", std::move(body));
}

http::Task<http::Response> doctor_fix(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const relay_doctor::DeadProxySummary summary = co_await run_dead_proxy_probe(state);
  std::string body;
  co_await http::run_blocking([&] {
    body = state.state->with([&](state::DesktopState& s) {
      relay_doctor::fix_dead_proxy_configs(s.doctor_checks, state.data_dir, 0, summary.affected_configs,
                                           summary.dead_ports);
      state::save_desktop_state_logged(s, state.state_path);
      return s.serialize_compact();
    });
  });
  co_return http::Response::with_type(200, "application/json", std::move(body));
}

}  // namespace tv4::server
