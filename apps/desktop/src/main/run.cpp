#include "main/run.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <future>
#include <iostream>

#include "app/text.hpp"
#include "main/serve.hpp"
#include "main/ui_files.hpp"
#include "partner_mode/byok_upstream.hpp"
#include "relay_doctor/dead_proxy_probe.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "server/routes.hpp"
#include "state/persistence.hpp"
#include "telemetry/handle.hpp"
#include "vault/vault.hpp"

namespace tv4::main {

namespace {

http::Task<void> last_flush(std::shared_ptr<telemetry::TelemetryHandle> handle,
                            cloud_client::CloudClient cloud, std::shared_ptr<http::Signal> done) {
  co_await telemetry::flush_pass(*handle, cloud);
  done->notify();
}

http::Task<void> run_and_report(ServerStartup in, ServerResources& keep,
                                std::shared_ptr<std::promise<void>> done) {
  try {
    co_await run(std::move(in), keep);
  } catch (const std::exception& e) {
    std::cerr << "[Tolvane] server start-up failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[Tolvane] server start-up failed" << std::endl;
  }
  done->set_value();
}

}  // namespace

local_gateway::GatewayUpstream startup_upstream(const state::DesktopState& state,
                                                const std::optional<std::string>& byok_key) {
  if (auto byok = partner_mode::byok_gateway_upstream(state, byok_key)) return *byok;
  return local_gateway::GatewayUpstream{std::string(local_gateway::kDefaultUpstreamName),
                                        state.api_endpoints.anthropic_base,
                                        state.api_endpoints.openai_responses_base,
                                        state.full_api_key.value_or(""),
                                        std::nullopt,
                                        false};
}

http::Task<void> startup_dead_proxy_check(app_state::AppState state) {
  const importers::ScanInputs inputs =
      state.core->with([](const app_state::CoreContext& c) { return c.scan_inputs(); });
  std::optional<importers::DeadProxyStatus> result;
  try {
    co_await http::run_blocking([&] { result = relay_doctor::probe_dead_proxies(inputs); });
  } catch (...) {
    result.reset();  // a failed scan leaves the row pending
  }
  if (result)
    state.state->with([&](state::DesktopState& s) {
      relay_doctor::upsert_dead_proxy_check(s, relay_doctor::dead_proxy_check(*result));
    });
}

http::Task<void> run(ServerStartup in, ServerResources& keep) {
  http::Runtime& runtime = *http::current_runtime();
  app_state::AppState state = std::move(in.state);

  if (in.gateway_disabled) {
    state.state->with([&](state::DesktopState& s) {
      relay_doctor::run_doctor_scan(s, in.data_dir, in.gateway_port,
                                    relay_doctor::GatewayStatus::NotListening, std::nullopt);
    });
  } else {
    local_gateway::LocalGatewayConfig config;
    state.state->with([&](const state::DesktopState& s) {
      config.local_token =
          state.core->with([](const app_state::CoreContext& c) { return c.local_gateway_token; });
      config.active_upstream = startup_upstream(s, vault::load_secret(in.data_dir, "byok_api_key"));
    });
    config.port = in.gateway_port;
    auto started = local_gateway::start(runtime, std::move(config));
    if (started) {
      const std::uint16_t port = started->port();
      state.gateway_state->set(started->state());
      state.gateway_port->set(port);
      state.core->with([&](app_state::CoreContext& c) { c.gateway_port = port; });
      state.state->with([&](state::DesktopState& s) {
        relay_doctor::run_doctor_scan(s, in.data_dir, port, relay_doctor::GatewayStatus::Listening,
                                      std::nullopt);
      });
      keep.gateway.emplace(std::move(*started));
    } else {
      std::cerr << local_gateway::bind_warning_line(in.gateway_port, started.error()) << std::endl;
      state.state->with([&](state::DesktopState& s) {
        relay_doctor::run_doctor_scan(s, in.data_dir, in.gateway_port, relay_doctor::GatewayStatus::Untested,
                                      std::nullopt);
      });
    }
  }

  auto bound = http::Server::bind(runtime, http::ServerOptions{.port = in.ui_port});
  if (!bound && in.port_fallback && in.ui_port != 0) {
    if (auto any = http::Server::bind(runtime, http::ServerOptions{.port = 0})) bound = std::move(any);
  }
  if (!bound) {
    if (in.ready) in.ready(ReadySignal::failure(bound.error().message()));
    co_return;
  }
  keep.ui_server = std::move(*bound);
  http::Server& server = *keep.ui_server;
  const std::uint16_t port = server.port();
  state.ui_port = port;

  write_ui_port(in.data_dir, port);
  (void)write_desktop_ui_json(in.ui_info_path, port, in.ui_token, in.gateway_port);

  http::spawn(telemetry::flush_task(state.telemetry, state.cloud));
  const std::string lang = pick_ui_lang(in.lang, [](const char* name) { return app::env_utf8(name); });
  telemetry::track_event(*state.telemetry, "app_launch", in.launch_target, "ok", lang);

  if (in.ready) in.ready(ReadySignal::success(port));
  http::spawn(startup_dead_proxy_check(state));

  http::Router router = server::build_router(state);
  co_await serve_until_shutdown(server, std::move(router), state);

  if (state.telemetry->enabled->load()) {
    auto done = http::Signal::make();
    http::spawn(last_flush(state.telemetry, state.cloud, done));
    co_await done->wait_for(kLastFlushLimit);
  }
}

void run_server_thread(ServerStartup in) {
  std::optional<http::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    std::cerr << "[Tolvane] building the asynchronous runtime failed: " << e.what() << std::endl;
    return;
  }
  ServerResources keep;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  runtime->spawn(run_and_report(std::move(in), keep, done));
  finished.wait();
  // Stop the gateway first, as leaving `run` would; the UI server has
  // already ended its connections. Open gateway exchanges end here, as they
  // would with the runtime: serving has had its grace period already.
  if (keep.gateway) keep.gateway->stop_now();
  keep.gateway.reset();
  keep.ui_server.reset();
  runtime.reset();
}

}  // namespace tv4::main
