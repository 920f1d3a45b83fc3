#include "app_state/app_state.hpp"

#include "random/random.hpp"

namespace tv4::app_state {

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

http::Task<void> with_core(std::shared_ptr<Locked<CoreContext>> core, std::function<void(CoreContext&)> fn) {
  co_await http::run_blocking([&core, &fn] { core->with(fn); });
}

}  // namespace tv4::app_state
