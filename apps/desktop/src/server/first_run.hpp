#pragma once

#include <expected>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "state/desktop_state.hpp"

namespace tv4::server {

// The body of POST /api/first-run.
struct FirstRunPayload {
  std::string source;  // "relay", "other_relay", "none" or "skip"
  std::optional<std::string> provider_id;
};

std::expected<FirstRunPayload, http::Response> extract_first_run_payload(const http::Request& req);

// POST /api/first-run: closes the first-run screen and records the relay the
// user declared; answers the refreshed state.
http::Task<http::Response> first_run(app_state::AppState state, http::Request req);

// POST /api/apps/sync-all: every installed app marked bound to the API, the
// relay record recomputed; answers the state without an endpoint refresh.
http::Task<http::Response> sync_all_apps(app_state::AppState state, http::Request req);

}  // namespace tv4::server
