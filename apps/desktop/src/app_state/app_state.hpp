#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/limits/limits.hpp"
#include "app/locked.hpp"
#include "app_state/ui_event.hpp"
#include "cloud_client/client.hpp"
#include "http/async.hpp"
#include "http/broadcast.hpp"
#include "importers/dead_proxy.hpp"
#include "local_gateway/state.hpp"
#include "snapshot_store/store.hpp"
#include "state/desktop_state.hpp"

// The record only holds these; the modules that use them include their owners.
namespace tv4::agent::tools::undo {
struct UndoJournal;
}
namespace tv4::agent::confirm {
struct PendingDecision;
struct GrantedFolders;
}  // namespace tv4::agent::confirm
namespace tv4::relay_doctor {
struct RelayProbeFn;
}
namespace tv4::server {
struct PendingLogin;
}
namespace tv4::telemetry {
struct TelemetryHandle;
}

namespace tv4::app_state {

using app::Locked;
using cloud_client::CloudClient;

using snapshot_store::SnapshotStore;
using state::DesktopState;

inline constexpr std::uint16_t kCcSwitchPort = 15721;
inline constexpr std::uint16_t kMagpiePort = 3425;

// The engine context behind the core lock. Copies share the two caches.
struct CoreContext {
  std::filesystem::path data_dir;
  std::filesystem::path sandbox_dir;
  std::string local_gateway_token;
  std::vector<std::uint16_t> known_router_ports{kCcSwitchPort, kMagpiePort};
  std::optional<SnapshotStore> snapshot_store;
  importers::SharedEndpointScanCache endpoint_scan =
      std::make_shared<importers::Locked<importers::EndpointScanCache>>();
  importers::SharedDeadProxyCache dead_proxy =
      std::make_shared<importers::Locked<importers::DeadProxyCache>>();
  std::uint16_t gateway_port = 0;
  bool scan_real_home = true;
  // The own-endpoint scan; tests put a fake here. Empty: the real scan.
  std::function<std::vector<std::string>(const CoreContext&)> endpoint_scanner;

  static CoreContext create(const std::filesystem::path& data_dir, std::string local_gateway_token,
                            std::uint16_t gateway_port, std::optional<SnapshotStore> store);
  // The dead-proxy scan's inputs; the caches stay shared.
  importers::ScanInputs scan_inputs() const;
};

using UiEventBroadcast = http::Broadcast<UiPushEvent>;
inline constexpr std::size_t kUiEventCapacity = 64;

// The state every desktop handler and background task shares. Copying is
// cheap: plain values are copied, every handle is shared. Lock order where
// two are held: state before core; no blocking lock across an await.
struct AppState {
  std::filesystem::path state_path;
  std::filesystem::path data_dir;
  std::string session_token;
  CloudClient cloud;
  std::chrono::seconds byok_probe_limit{10};
  std::shared_ptr<Locked<DesktopState>> state;
  std::shared_ptr<Locked<CoreContext>> core;
  // The core context's two caches, reachable without the core lock, which a
  // long install holds for minutes.
  importers::SharedEndpointScanCache endpoint_scan;
  importers::SharedDeadProxyCache dead_proxy;
  std::shared_ptr<Locked<std::shared_ptr<local_gateway::LocalGatewayState>>> gateway_state;
  std::shared_ptr<Locked<std::uint16_t>> gateway_port;
  std::shared_ptr<Locked<std::optional<std::string>>> byok_key;
  std::shared_ptr<UiEventBroadcast> ui_events;
  std::shared_ptr<const std::uint64_t> started_at_ms;
  std::shared_ptr<telemetry::TelemetryHandle> telemetry;
  std::shared_ptr<const relay_doctor::RelayProbeFn> relay_probe;
  std::shared_ptr<http::Flag> shutdown;
  std::shared_ptr<Locked<std::set<std::string>>> optimizer_busy;
  std::shared_ptr<Locked<agent::tools::undo::UndoJournal>> undo_journal;
  // agent::confirm::PendingDecisions, spelled out because an alias cannot be declared ahead.
  std::shared_ptr<Locked<std::map<std::string, agent::confirm::PendingDecision, std::less<>>>>
      pending_decisions;
  std::shared_ptr<Locked<agent::confirm::GrantedFolders>> granted_folders;
  agent::limits::AgentLimits agent_limits;
  // Empty: the streamed PC-operation runner and the read tool dispatcher.
  agent::limits::PcOpLauncher pc_op_launcher;
  agent::limits::ReadExecutor read_executor;
  std::uint16_t ui_port = 0;
  bool login_required = true;
  bool changes_allowed_default = true;

  // Counters of open UI event streams and of those from the app window.
  std::shared_ptr<std::atomic<std::uint64_t>> ui_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> app_window_streams;
  std::shared_ptr<std::atomic<std::uint64_t>> last_needs_launch_ms;
  std::shared_ptr<Locked<std::function<void(std::string)>>> focus_hook;
  std::shared_ptr<Locked<std::map<std::string, server::PendingLogin>>> pending_logins;
};

// Runs `fn` under the core lock, waiting for the lock on the blocking pool:
// a long-held core lock never stalls an I/O thread.
http::Task<void> with_core(std::shared_ptr<Locked<CoreContext>> core, std::function<void(CoreContext&)> fn);

// "tv4_ui_" and 32 lower-case hexadecimal digits from the secure source.
std::string new_session_token();
std::uint64_t unix_millis_now();

}  // namespace tv4::app_state
