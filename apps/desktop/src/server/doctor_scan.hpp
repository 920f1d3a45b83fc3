#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "state/desktop_state.hpp"

namespace tv4::server {

// Replaces doctor_checks with a fresh list of the five desktop doctor rows
// (local-gateway, utf8-config, gateway-health, dead-proxy, sandbox-env).
void run_doctor_scan_default(state::DesktopState& state, const std::optional<std::filesystem::path>& dir);

// Now in UTC, as "%Y-%m-%d %H:%M:%S".
std::string utc_now_text();

}  // namespace tv4::server
