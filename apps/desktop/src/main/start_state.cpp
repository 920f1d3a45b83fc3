#include "main/start_state.hpp"

#include "agent/confirm/decisions.hpp"
#include "agent/tools/undo_journal.hpp"
#include "relay_doctor/probe.hpp"
#include "server/auth.hpp"
#include "telemetry/handle.hpp"

namespace tv4::main {

app_state::AppState make_app_state(AppStateInputs in) {
  app_state::AppState s;
  s.state_path = in.data_dir / "config" / "desktop_state.json";
  s.data_dir = in.data_dir;
  s.session_token = app_state::new_session_token();
  s.telemetry = std::make_shared<telemetry::TelemetryHandle>(
      telemetry::TelemetryHandle::create(in.cloud.device_id_hash, in.desktop_state.telemetry_enabled));
  s.state = std::make_shared<app::Locked<state::DesktopState>>(std::move(in.desktop_state));
  s.core = std::make_shared<app::Locked<app_state::CoreContext>>(app_state::CoreContext::create(
      in.data_dir, std::move(in.local_gateway_token), in.gateway_port, std::move(in.snapshot_store)));
  s.core->with([&](const app_state::CoreContext& c) {
    s.endpoint_scan = c.endpoint_scan;
    s.dead_proxy = c.dead_proxy;
  });
  s.gateway_state = std::make_shared<app::Locked<std::shared_ptr<local_gateway::LocalGatewayState>>>();
  s.gateway_port = std::make_shared<app::Locked<std::uint16_t>>(in.gateway_port);
  s.byok_key = std::make_shared<app::Locked<std::optional<std::string>>>(std::move(in.byok_key));
  s.ui_events = std::make_shared<app_state::UiEventBroadcast>(app_state::kUiEventCapacity);
  s.started_at_ms = std::make_shared<const std::uint64_t>(app_state::unix_millis_now());
  s.cloud = std::move(in.cloud);
  s.relay_probe = std::make_shared<const relay_doctor::RelayProbeFn>();
  s.shutdown = std::make_shared<http::Flag>();
  s.optimizer_busy = std::make_shared<app::Locked<std::set<std::string>>>();
  s.undo_journal = std::make_shared<app::Locked<agent::tools::undo::UndoJournal>>();
  s.pending_decisions = std::make_shared<app::Locked<agent::confirm::PendingDecisions>>();
  s.granted_folders = std::make_shared<app::Locked<agent::confirm::GrantedFolders>>();
  s.ui_port = in.ui_port;
  s.ui_streams = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.app_window_streams = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.last_needs_launch_ms = std::make_shared<std::atomic<std::uint64_t>>(*s.started_at_ms);
  s.focus_hook = std::make_shared<app::Locked<std::function<void(std::string)>>>();
  s.pending_logins = std::make_shared<app::Locked<std::map<std::string, server::PendingLogin>>>();
  return s;
}

}  // namespace tv4::main
