#include "server/guard.hpp"

#include <string>

#include "app_state/app_state.hpp"

namespace tv4::server {

namespace {

std::optional<std::string_view> visible(const http::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  return http::is_visible_ascii(*v) ? *v : std::string_view();
}

}  // namespace

std::optional<http::Response> check_host(std::uint16_t ui_port, const http::Request& req) {
  std::string_view host;
  if (req.headers.contains("Host")) {
    host = *visible(req.headers, "Host");
  } else if (auto sep = req.target.find("://"); sep != std::string::npos && req.target.front() != '/') {
    auto rest = std::string_view(req.target).substr(sep + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  } else {
    return std::nullopt;  // HTTP/1.0 without Host and an origin-form target
  }
  auto refuse = [] { return http::Response::text(421, "unexpected Host"); };
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  auto name = host.substr(0, colon);
  auto port = host.substr(colon + 1);
  if (port != std::to_string(ui_port)) return refuse();
  if (name != "127.0.0.1" && !http::iequals(name, "localhost") && name != "[::1]") return refuse();
  return std::nullopt;
}

void add_frame_guard(http::Response& res) {
  auto ct = res.headers.get("Content-Type");
  if (!ct) return;
  std::string_view v = *ct;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!http::to_lower(v).starts_with("text/html")) return;
  // A page that sets its own policy keeps it: the login result page allows
  // its inline style and script by their hashes.
  if (!res.headers.contains("Content-Security-Policy"))
    res.headers.set("Content-Security-Policy", "frame-ancestors 'none'; script-src 'self'; style-src 'self'");
  res.headers.set("X-Frame-Options", "DENY");
}

http::Middleware guard_request(const app_state::AppState& state) {
  std::uint16_t port = state.ui_port;
  return {[port](const http::Request& req) { return check_host(port, req); },
          [](const http::Request&, http::Response& res) { add_frame_guard(res); }};
}

bool is_loopback_origin(std::string_view origin) {
  return origin == "http://127.0.0.1" || origin == "http://localhost" ||
         origin.starts_with("http://127.0.0.1:") || origin.starts_with("http://localhost:");
}

std::uint16_t check_loopback_origin(const http::Headers& headers) {
  auto origin = visible(headers, "Origin");
  if (!origin || origin->empty()) return 0;
  return is_loopback_origin(*origin) ? 0 : 403;
}

bool token_equals(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ expected[i]);
  return diff == 0;
}

std::uint16_t check_local_request(const http::Headers& headers, std::string_view session_token) {
  if (auto status = check_loopback_origin(headers)) return status;
  auto token = visible(headers, "x-tolvane-token").value_or("");
  return token_equals(token, session_token) ? 0 : 401;
}

http::Response unauthorized(std::uint16_t status) {
  return http::Response::text(status, "unauthorized loopback request");
}

}  // namespace tv4::server
