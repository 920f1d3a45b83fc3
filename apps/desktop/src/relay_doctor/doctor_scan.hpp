#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "importers/dead_proxy.hpp"

#include "state/desktop_state.hpp"

namespace tv4::relay_doctor {

// What a dead-proxy scan hands to the doctor rows: live_ports are the local
// proxies found running, dead_ports the loopback ports nothing listens on,
// affected_configs the configurations pointing at one of those.
using DeadProxySummary = importers::DeadProxyStatus;

// Untested: the doctor run tries the port itself (60 ms).
enum class GatewayStatus { Listening, NotListening, Untested };

// Replaces doctor_checks with the five rows dead-proxy, local-gateway,
// sandbox-env, utf8-config, gateway-health. Without a summary the dead-proxy
// row reads "pending" until a scan reports. The caller holds the state lock.
void run_doctor_scan(state::DesktopState& state, const std::optional<std::filesystem::path>& sandbox_dir,
                     std::uint16_t gateway_port, GatewayStatus status,
                     const std::optional<DeadProxySummary>& summary);
// run_doctor_scan with own_endpoint::gateway_port(), untested, no summary.
void run_doctor_scan_default(state::DesktopState& state,
                             const std::optional<std::filesystem::path>& sandbox_dir);

// The dead-proxy row of a finished scan.
state::DoctorCheck dead_proxy_check(const DeadProxySummary& summary);
// The dead-proxy row with its fixed id and titles.
state::DoctorCheck make_dead_proxy_check(std::string status, std::string detail_zh, std::string detail_en,
                                         std::string detail_ru);
// Creates a missing sandbox folder; only a failed creation warns.
state::DoctorCheck sandbox_env_check(const std::optional<std::filesystem::path>& sandbox_dir);
// Replaces the first dead-proxy row, or inserts the check first.
void upsert_dead_proxy_check(state::DesktopState& state, state::DoctorCheck check);
// "CC Switch :15721", "Magpie :3425", else ":<port>", joined with " / ".
std::string dead_proxy_port_labels(const std::vector<std::uint16_t>& ports);

// The outcome of a dead-proxy repair written into the dead-proxy rows (and a
// fresh sandbox-env row); no row is added or removed. The caller holds the
// state lock and saves afterwards.
void fix_dead_proxy_configs(std::vector<state::DoctorCheck>& rows, const std::filesystem::path& data_dir,
                            std::size_t healed, std::size_t left,
                            const std::vector<std::uint16_t>& dead_ports);

// Now in UTC, as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace tv4::relay_doctor
