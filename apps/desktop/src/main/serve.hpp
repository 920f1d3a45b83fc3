#pragma once

#include <chrono>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace tv4::main {

// Time open connections get once the shutdown flag is set.
inline constexpr std::chrono::seconds kShutdownGrace{1};

// Serves the router on the bound server until a shutdown signal sets the
// flag, then stops accepting and waits for open connections at most the grace
// period before closing the rest, and saves the desktop state once more.
// The server object must outlive the task and is not destroyed by it.
http::Task<void> serve_until_shutdown(http::Server& server, http::Router router, app_state::AppState state);

}  // namespace tv4::main
