#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "state/desktop_state.hpp"

namespace tv4::server {

// Replaces doctor_checks with a fresh list of the five desktop doctor rows
// (local-gateway, utf8-config, gateway-health, dead-proxy, sandbox-env).
void run_doctor_scan_default(state::DesktopState& state, const std::optional<std::filesystem::path>& dir);

enum class GatewayStatus { Off, Running, BindFailed };

// The doctor rows with the local gateway's outcome of this start. With
// BindFailed a listener that answers on 127.0.0.1 within 60 ms counts as
// running (another copy of the gateway holds the port). The dead-proxy row
// comes from `dead_proxy_result` (pending when none).
void run_doctor_scan(state::DesktopState& state, const std::filesystem::path& data_dir,
                     std::uint16_t gateway_port, GatewayStatus status,
                     const std::optional<nlohmann::json>& dead_proxy_result);

// Replaces the dead-proxy row (or inserts it first) from a scan result; none
// leaves it pending.
void update_dead_proxy_check(state::DesktopState& state, const std::optional<nlohmann::json>& result);

// Now in UTC, as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace tv4::server
