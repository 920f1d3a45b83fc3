#pragma once

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

inline constexpr std::string_view kLocalTransportSecurity = "x25519-chacha20poly1305-ed25519-v2";

// GET /api/account/summary: the live account from the cloud when a desktop
// session token is stored, else what the state remembers.
http::Task<http::Response> account_summary(app_state::AppState state, http::Request req);

}  // namespace tv4::server
