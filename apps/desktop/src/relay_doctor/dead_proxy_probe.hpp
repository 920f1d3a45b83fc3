#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "importers/dead_proxy.hpp"

namespace tv4::relay_doctor {

using importers::DeadProxyCache;
using importers::DeadProxyStatus;
using ProxyPortFinding = importers::DeadProxyFinding;

inline constexpr std::chrono::milliseconds kLoopbackProbeLimit{40};
inline constexpr std::chrono::seconds kDeadProxyProbePeriod{5};

// Appends each port the list does not hold yet, in input order.
void extend_unique_ports(std::vector<std::uint16_t>& list, std::span<const std::uint16_t> ports);
std::vector<std::uint16_t> unique_finding_ports(const std::vector<ProxyPortFinding>& findings);

// A cursor over ports; next_listening_port moves it past every port it tests.
struct PortCursor {
  std::span<const std::uint16_t> ports;
  std::size_t next = 0;
};
std::optional<std::uint16_t> next_listening_port(PortCursor& cursor);
// The ports that accept a connection on 127.0.0.1, else on [::1], within
// 40 ms each; in input order.
std::vector<std::uint16_t> listening_loopback_ports(std::span<const std::uint16_t> ports);

DeadProxyStatus partition_proxy_ports(const std::vector<ProxyPortFinding>& findings,
                                      std::span<const std::uint16_t> live_ports);

// Findings present, and never probed or probed five or more whole seconds ago.
bool dead_proxy_probe_due(const DeadProxyCache& cache, std::chrono::steady_clock::time_point now);

// Blocking: probes the ports of the cached findings when due and stores the
// outcome; returns it only when it differs from the previous one.
std::optional<DeadProxyStatus> reprobe_dead_proxies(const importers::SharedDeadProxyCache& cache);

// Blocking: scans the tool configurations for the known router ports, probes
// them and stores findings and outcome in the cache (the start-up check and
// the doctor's full scan).
DeadProxyStatus probe_dead_proxies(const importers::ScanInputs& inputs);

}  // namespace tv4::relay_doctor
