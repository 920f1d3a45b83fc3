#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/message.hpp"
#include "http/router.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// The Host guard: 421 "unexpected Host" unless the request names this server
// on the loopback interface; anti-framing headers on every HTML answer.
http::Middleware guard_request(const app_state::AppState& state);
std::optional<http::Response> check_host(std::uint16_t ui_port, const http::Request& req);
void add_frame_guard(http::Response& res);

bool is_loopback_origin(std::string_view origin);
// 0 or 403.
std::uint16_t check_loopback_origin(const http::Headers& headers);
// 0, 403 (foreign Origin) or 401 (missing or wrong x-tolvane-token).
std::uint16_t check_local_request(const http::Headers& headers, std::string_view session_token);
// Compares in time that depends only on the lengths.
bool token_equals(std::string_view presented, std::string_view expected);
// The plain-text refusal "unauthorized loopback request" with that status.
http::Response unauthorized(std::uint16_t status);

}  // namespace tv4::server
