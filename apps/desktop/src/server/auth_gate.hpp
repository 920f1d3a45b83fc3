#pragma once

#include <string_view>

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// True when logins are not required or a desktop session token is held (in
// memory, else in the credential vault, not blank). A refusal is recorded as
// the telemetry event "auth_gate_hit" for the feature.
bool auth_gate(const app_state::AppState& state, std::string_view feature, std::string_view lang);

}  // namespace tv4::server
