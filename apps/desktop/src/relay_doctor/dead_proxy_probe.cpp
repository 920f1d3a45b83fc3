/*
 * Tells which loopback proxy ports found in tool configs still accept TCP connections, and sorts
 * them into live and dead. A full probe scans the configs and stores findings, status and time in
 * a shared cache; a reprobe reuses the cached findings once the period has passed. Both connect
 * without holding the cache mutex, so slow ports do not block other users of the cache.
 */
#include "relay_doctor/dead_proxy_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tv4::relay_doctor {

namespace {

// A TCP connection to the loopback address of `family` established within
// the limit; closed at once, nothing sent.
bool connects(int family, std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once and poll can bound the wait; close-on-exec keeps the
  // descriptor out of child programs.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  }
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (r < 0 && errno == EINTR);
    // Writability only means the attempt has ended, and a refused connection ends too. SO_ERROR
    // holds the real outcome; on a timeout r is 0 and ok stays false.
    if (r == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Tries IPv6 only when IPv4 fails, which catches servers bound to ::1 alone. A port silent on both
// can cost the limit twice.
bool port_listens(std::uint16_t port) {
  return connects(AF_INET, port, kLoopbackProbeLimit) || connects(AF_INET6, port, kLoopbackProbeLimit);
}

}  // namespace

// Keeps first-seen order and also drops repeats within `ports`: {8080} extended by {8080, 9090,
// 9090} becomes {8080, 9090}.
void extend_unique_ports(std::vector<std::uint16_t>& list, std::span<const std::uint16_t> ports) {
  for (const std::uint16_t p : ports)
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

std::vector<std::uint16_t> unique_finding_ports(const std::vector<ProxyPortFinding>& findings) {
  std::vector<std::uint16_t> out;
  for (const auto& f : findings) extend_unique_ports(out, f.ports);
  return out;
}

std::optional<std::uint16_t> next_listening_port(PortCursor& cursor) {
  while (cursor.next < cursor.ports.size()) {
    // Advances before probing, so the next call resumes after this port whether or not it listens.
    const std::uint16_t port = cursor.ports[cursor.next++];
    if (port_listens(port)) return port;
  }
  return std::nullopt;
}

std::vector<std::uint16_t> listening_loopback_ports(std::span<const std::uint16_t> ports) {
  std::vector<std::uint16_t> out;
  PortCursor cursor{ports};
  while (const auto port = next_listening_port(cursor)) out.push_back(*port);
  return out;
}

// Any port missing from `live_ports` counts as dead, so the caller must have probed them all. With
// findings {8080, 9090} and {9090} and only 8080 live, the result is live {8080}, dead {9090} and
// two affected configs.
DeadProxyStatus partition_proxy_ports(const std::vector<ProxyPortFinding>& findings,
                                      std::span<const std::uint16_t> live_ports) {
  DeadProxyStatus status;
  for (const auto& f : findings) {
    std::vector<std::uint16_t> live, dead;
    for (const std::uint16_t p : f.ports) {
      (std::find(live_ports.begin(), live_ports.end(), p) != live_ports.end() ? live : dead).push_back(p);
    }
    extend_unique_ports(status.live_ports, live);
    if (!dead.empty()) {
      // Counted once per finding, however many of its ports are dead.
      ++status.affected_configs;
      extend_unique_ports(status.dead_ports, dead);
    }
  }
  return status;
}

bool dead_proxy_probe_due(const DeadProxyCache& cache, std::chrono::steady_clock::time_point now) {
  if (!cache.findings) return false;
  // Without a status there has been no recorded probe, so it is due at once and last_probe_at is
  // not consulted.
  if (!cache.last_status) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - cache.last_probe_at) >= kDeadProxyProbePeriod;
}

// An empty result means no probe was due or the status is unchanged; callers get a value only when
// there is something new.
std::optional<DeadProxyStatus> reprobe_dead_proxies(const importers::SharedDeadProxyCache& cache) {
  std::vector<ProxyPortFinding> findings;
  {
    std::lock_guard lock(cache->mutex);
    if (!cache->value.findings || !dead_proxy_probe_due(cache->value, std::chrono::steady_clock::now()))
      return std::nullopt;
    // Copied so the lock can be released before the connection attempts, which may wait.
    findings = *cache->value.findings;
  }
  const auto ports = unique_finding_ports(findings);
  const auto live = listening_loopback_ports(ports);
  DeadProxyStatus status = partition_proxy_ports(findings, live);
  std::lock_guard lock(cache->mutex);
  const bool changed = !cache->value.last_status || *cache->value.last_status != status;
  // Stored even when nothing changed; otherwise the probe would stay due on every call.
  cache->value.last_probe_at = std::chrono::steady_clock::now();
  cache->value.last_status = status;
  if (!changed) return std::nullopt;
  return status;
}

DeadProxyStatus probe_dead_proxies(const importers::ScanInputs& inputs) {
  std::vector<ProxyPortFinding> findings = importers::scan_tool_configs(inputs);
  // The temporary port list lives until the end of this statement, long enough for the span
  // parameter that views it.
  const auto live = listening_loopback_ports(unique_finding_ports(findings));
  DeadProxyStatus status = partition_proxy_ports(findings, live);
  std::lock_guard lock(inputs.dead_proxy->mutex);
  // Moved only now, because partitioning above still needed the findings.
  inputs.dead_proxy->value.findings = std::move(findings);
  inputs.dead_proxy->value.last_probe_at = std::chrono::steady_clock::now();
  inputs.dead_proxy->value.last_status = status;
  return status;
}

}  // namespace tv4::relay_doctor
