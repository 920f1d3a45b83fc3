/*
 * Finds the ports named in tool configs, tests them by connecting over loopback, and both returns
 * the result as JSON and leaves it in the shared dead_proxy slot.
 */
#include "server/dead_proxy_job.hpp"

#include <chrono>
#include <map>
#include <string>

#include "win_shell/loopback_http.hpp"

namespace tv4::server {

nlohmann::json dead_proxy_scan_job(const importers::ScanInputs& inputs) {
  std::vector<importers::DeadProxyFinding> findings = importers::scan_tool_configs(inputs);
  std::map<std::uint16_t, bool> alive;
  for (const auto& f : findings) {
    for (const std::uint16_t port : f.ports) {
      // Findings may share a port; the map limits it to one attempt, so 8080, 8080 and 9000 cost
      // two connects.
      if (!alive.contains(port))
        alive[port] =
            win_shell::LoopbackConnection::connect(port, std::chrono::milliseconds(200)).has_value();
    }
  }
  nlohmann::json result = {{"findings", nlohmann::json::array()}, {"probed_ports", nlohmann::json::object()}};
  for (const auto& f : findings) {
    nlohmann::json dead = nlohmann::json::array();
    for (const std::uint16_t port : f.ports)
      if (!alive[port]) dead.push_back(port);
    result["findings"].push_back({{"path", f.path.string()}, {"ports", f.ports}, {"dead_ports", dead}});
  }
  for (const auto& [port, up] : alive) result["probed_ports"][std::to_string(port)] = up;
  {
    // Locked only after the probing, so readers never wait on connects. The findings can be moved
    // because result is already built from them.
    std::lock_guard lock(inputs.dead_proxy->mutex);
    inputs.dead_proxy->value.findings = std::move(findings);
    inputs.dead_proxy->value.probe = importers::DeadProxyProbe{std::chrono::system_clock::now(), result};
  }
  return result;
}

}  // namespace tv4::server
