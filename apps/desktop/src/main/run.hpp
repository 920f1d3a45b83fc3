#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/server.hpp"
#include "local_gateway/gateway.hpp"
#include "telemetry/telemetry.hpp"

namespace tv4::main {

// The one message from the server thread to the main thread: the bound UI
// port, or the bind error's text.
struct ReadySignal {
  std::optional<std::uint16_t> port;
  std::string error;

  static ReadySignal success(std::uint16_t port) { return {port, {}}; }
  static ReadySignal failure(std::string text) { return {std::nullopt, std::move(text)}; }
  bool ok() const { return port.has_value(); }
};
// Called at most once.
using ReadySender = std::function<void(ReadySignal)>;

// What the server-role start-up hands to the server thread, in the order
// `run` takes it.
struct ServerStartup {
  ReadySender ready;
  app_state::AppState state;
  std::filesystem::path data_dir;
  std::string ui_token;
  std::filesystem::path ui_info_path;
  std::string launch_target;
  std::optional<std::string> lang;
  std::uint16_t gateway_port = 0;
  std::uint16_t ui_port = 0;
  bool gateway_disabled = false;
  bool port_fallback = false;
};

// The servers `run` starts. They must be destroyed outside the runtime's
// threads, so the server thread keeps them and drops them after `run`.
struct ServerResources {
  std::optional<local_gateway::LocalGatewayHandle> gateway;
  std::unique_ptr<http::Server> ui_server;
};

inline constexpr std::chrono::milliseconds kLastFlushLimit{300};

// The asynchronous start-up: gateway, UI listener, ui.port and
// desktop_ui.json, telemetry, the ready message, the dead-proxy check, then
// serving until shutdown and the last telemetry flush. Returns at once after
// a failed UI bind. Runs on the current runtime.
http::Task<void> run(ServerStartup in, ServerResources& keep);

// Scans for configurations that point at stopped local routers on the
// blocking pool and stores the doctor row.
http::Task<void> startup_dead_proxy_check(app_state::AppState state);

// The server thread's body: builds the runtime, runs `run` to its end, then
// stops the servers and drops the runtime.
void run_server_thread(ServerStartup in);

// The gateway upstream at start: the BYOK relay when a key and bases are
// saved, else the vendor relay from the state's endpoints.
local_gateway::GatewayUpstream startup_upstream(const state::DesktopState& state,
                                                const std::optional<std::string>& byok_key);

}  // namespace tv4::main
