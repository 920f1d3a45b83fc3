#include "main/app_state.hpp"

#include "own_endpoint/scan.hpp"
#include "random/random.hpp"

namespace tv4::main {

std::string new_session_token() { return "tv4_ui_" + random::hex(32); }

std::uint64_t unix_millis_now() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return ms.count() < 0 ? 0 : static_cast<std::uint64_t>(ms.count());
}

CoreContext CoreContext::create(const std::filesystem::path& data_dir, std::string local_gateway_token,
                                std::uint16_t gateway_port, std::optional<SnapshotStore> store) {
  CoreContext c;
  c.data_dir = data_dir;
  c.sandbox_dir = data_dir / "sandbox";
  c.local_gateway_token = std::move(local_gateway_token);
  c.snapshot_store = std::move(store);
  c.gateway_port = gateway_port;
  return c;
}

importers::ScanInputs CoreContext::scan_inputs() const {
  importers::ScanInputs in;
  in.data_dir = data_dir;
  in.sandbox_dir = sandbox_dir;
  in.known_ports = known_router_ports;
  in.scan_home = scan_real_home;
  in.endpoint_scan = endpoint_scan;
  in.dead_proxy = dead_proxy;
  return in;
}

std::vector<std::string> CoreContext::scan_own_endpoint_tools() const {
  if (endpoint_scanner) return endpoint_scanner(*this);
  return own_endpoint::list_own_endpoint_tools(own_endpoint::tool_environment(sandbox_dir, scan_real_home),
                                               gateway_port);
}

http::Task<void> with_core(std::shared_ptr<Locked<CoreContext>> core, std::function<void(CoreContext&)> fn) {
  co_await http::run_blocking([&core, &fn] { core->with(fn); });
}

AppState make_app_state(AppStateInputs in) {
  AppState s;
  s.state_path = in.data_dir / "config" / "desktop_state.json";
  s.data_dir = in.data_dir;
  s.session_token = new_session_token();
  s.telemetry = std::make_shared<TelemetryHandle>(
      TelemetryHandle::create(in.cloud.device_id_hash, in.desktop_state.telemetry_enabled));
  s.state = std::make_shared<Locked<DesktopState>>(std::move(in.desktop_state));
  s.core = std::make_shared<Locked<CoreContext>>(CoreContext::create(
      in.data_dir, std::move(in.local_gateway_token), in.gateway_port, std::move(in.snapshot_store)));
  s.core->with([&](const CoreContext& c) {
    s.endpoint_scan = c.endpoint_scan;
    s.dead_proxy = c.dead_proxy;
  });
  s.gateway_state = std::make_shared<Locked<std::shared_ptr<local_gateway::LocalGatewayState>>>();
  s.gateway_port = std::make_shared<Locked<std::uint16_t>>(in.gateway_port);
  s.byok_key = std::make_shared<Locked<std::optional<std::string>>>(std::move(in.byok_key));
  s.ui_events = std::make_shared<UiEventBroadcast>(kUiEventCapacity);
  s.started_at_ms = std::make_shared<const std::uint64_t>(unix_millis_now());
  s.cloud = std::move(in.cloud);
  s.relay_probe = std::make_shared<const RelayProbeFn>();
  s.shutdown = std::make_shared<http::Flag>();
  s.optimizer_busy = std::make_shared<Locked<std::set<std::string>>>();
  s.undo_journal = std::make_shared<Locked<agent_tools::undo::UndoJournal>>();
  s.pending_decisions = std::make_shared<Locked<confirm::PendingDecisions>>();
  s.granted_folders = std::make_shared<Locked<confirm::GrantedFolders>>();
  s.ui_port = in.ui_port;
  s.ui_streams = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.app_window_streams = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.last_needs_launch_ms = std::make_shared<std::atomic<std::uint64_t>>(*s.started_at_ms);
  s.focus_hook = std::make_shared<Locked<std::function<void(std::string)>>>();
  s.pending_logins = std::make_shared<Locked<std::map<std::string, seam::PendingLogin>>>();
  return s;
}

}  // namespace tv4::main
