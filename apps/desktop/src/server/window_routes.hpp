#pragma once

#include <optional>
#include <string>

#include "app_state/app_state.hpp"
#include "http/message.hpp"

namespace tv4::server {

struct OpenWindowPayload {
  std::string tab = "apps";
  std::optional<std::string> mode;
  std::optional<std::string> lang;
};
std::expected<OpenWindowPayload, http::Response> extract_open_window_payload(const http::Request& req);

// POST /api/window/open: another UI window (the tray window always new).
http::Response open_window(const app_state::AppState& state, const http::Request& req);

// GET /api/window/wake: brings the running window forward, or tells the
// second launcher to open one. It carries no token; page requests are refused.
http::Response wake_window(const app_state::AppState& state, const http::Request& req);

}  // namespace tv4::server
