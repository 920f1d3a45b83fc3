#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tv4::importers {

// One configuration file that still refers to a known local router port.
struct DeadProxyFinding {
  std::filesystem::path path;
  std::vector<std::uint16_t> ports;  // distinct, ascending
  std::string content;               // the file's bytes; only scan_config_files fills it

  bool operator==(const DeadProxyFinding&) const = default;
};

// The outcome of probing the ports of the findings: each port once per
// list, in order of first appearance.
struct DeadProxyStatus {
  std::vector<std::uint16_t> live_ports;
  std::vector<std::uint16_t> dead_ports;
  std::size_t affected_configs = 0;  // findings with at least one dead port

  bool operator==(const DeadProxyStatus&) const = default;
};

struct DeadProxyCache {
  std::optional<std::vector<DeadProxyFinding>> findings;  // absent until the first full scan
  std::chrono::steady_clock::time_point last_probe_at{};
  std::optional<DeadProxyStatus> last_status;
};

// The own-endpoint tool list, reused while younger than five seconds.
struct EndpointScanCache {
  std::optional<std::chrono::steady_clock::time_point> computed_at;
  std::optional<std::vector<std::string>> value;
  std::uint64_t generation = 0;
  // Set while a relay-tools job runs; that job clears it on every path.
  bool busy = false;
  // State refreshes scanning under the engine lock right now.
  unsigned scanning = 0;
  // Woken when a value is stored, when the busy mark is cleared and when a
  // refresh's scan ends.
  std::condition_variable changed;
};

inline constexpr std::chrono::seconds kEndpointScanMaxAge{4};

// Present and at most four whole seconds old (an age under five seconds).
bool endpoint_scan_fresh(const EndpointScanCache& cache, std::chrono::steady_clock::time_point now);

// A cache shared by every copy of the engine context, behind its own lock.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

using SharedDeadProxyCache = std::shared_ptr<Locked<DeadProxyCache>>;
using SharedEndpointScanCache = std::shared_ptr<Locked<EndpointScanCache>>;

// What the scan needs of the engine context; cheap to copy, the caches are shared.
struct ScanInputs {
  std::filesystem::path data_dir;
  std::filesystem::path sandbox_dir;
  std::vector<std::uint16_t> known_ports;  // the application sets 15721 and 3425
  bool scan_home = true;
  SharedEndpointScanCache endpoint_scan = std::make_shared<Locked<EndpointScanCache>>();
  SharedDeadProxyCache dead_proxy = std::make_shared<Locked<DeadProxyCache>>();
};

inline constexpr std::uint64_t kMaxScannedFileBytes = 8 * 1024 * 1024;

// The data directory, the sandbox's home, appdata and localappdata, then the
// real home when asked for, present and not one of those four.
std::vector<std::filesystem::path> scan_roots(const ScanInputs& ctx);

// Every known configuration file under each root that mentions a port of
// interest after a loopback host; in root and file order. Never fails.
std::vector<DeadProxyFinding> scan_config_files(const std::vector<std::filesystem::path>& roots,
                                                const std::vector<std::uint16_t>& ports_of_interest);

// scan_config_files over scan_roots with the known ports, contents dropped.
std::vector<DeadProxyFinding> scan_tool_configs(const ScanInputs& ctx);

// Refreshes the cached findings, only once the doctor has stored a first list.
void scan_dead_proxies(const ScanInputs& ctx);

// Makes the cached endpoint scan stale; a scan that ran across this call is not stored.
void invalidate_endpoint_scan(const ScanInputs& ctx);

// The generation to note before computing an endpoint scan.
std::uint64_t endpoint_scan_generation(const ScanInputs& ctx);
// Stores a computed endpoint scan only when no invalidation happened since
// `noted_generation`; false when it was dropped.
bool store_endpoint_scan(const ScanInputs& ctx, std::uint64_t noted_generation,
                         std::vector<std::string> value);

}  // namespace tv4::importers
