#pragma once

// The account login (OpenID Connect, authorization code with PKCE S256 and a
// loopback redirect) and the logout.

#include <chrono>
#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// A login waiting for its callback, keyed by its state.
struct PendingLogin {
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  std::string token_endpoint;
  std::string client_id;
  std::string client_nonce;
  std::chrono::steady_clock::time_point started_at{};
};
using PendingLogins = std::map<std::string, PendingLogin>;

inline constexpr std::string_view kLoginScope = "openid profile email";
// An abandoned login is forgotten after this long, and only so many are kept.
inline constexpr std::chrono::minutes kPendingLoginLifetime{10};
inline constexpr std::size_t kPendingLoginLimit = 32;

// Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper case).
std::string percent_encode(std::string_view text);
// `bytes` random bytes from the secure source, base64url without padding.
std::string random_b64url(std::size_t bytes);
// base64url (no padding) of the SHA-256 of the verifier's text.
std::string pkce_challenge(std::string_view verifier);
// & " ' < > as entities; everything else unchanged.
std::string html_escape(std::string_view text);

struct LoginSettings {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string client_id;
};
// The account service's endpoints and client id of the deployment.
LoginSettings default_login_settings();
// An endpoint we may send a login secret to: https, or http to a loopback host.
bool usable_login_endpoint(std::string_view url);
// Applies the members of a GET /v1/auth/config answer that are non-blank
// strings (trimmed); an endpoint only when it is usable.
void apply_login_config(LoginSettings& settings, const nlohmann::json& config);

// "{endpoint}?client_id=…&redirect_uri=…&response_type=code&scope=…&state=…
// &code_challenge=…&code_challenge_method=S256&ui_locales=…", values encoded.
std::string authorization_url(const LoginSettings& settings, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge, std::string_view lang);

// Drops logins older than the lifetime, inserts (replacing one of the same
// state) and then drops the oldest beyond the limit.
void remember_pending_login(PendingLogins& logins, PendingLogin login,
                            std::chrono::steady_clock::time_point now);
// Removes and returns the login of that state when it has not expired.
std::optional<PendingLogin> take_pending_login(PendingLogins& logins, const std::string& state,
                                               std::chrono::steady_clock::time_point now);

// The small result page of the login callback, and the policy that allows
// its own inline style and script by their hashes and nothing else inline.
struct AuthResultPage {
  std::string html;
  std::string policy;
};
AuthResultPage render_auth_result(bool ok, std::string_view title, std::string_view message,
                                  const std::optional<std::string>& link);
// The page as the 200 HTML answer with its policy.
http::Response auth_result_reply(bool ok, std::string_view title, std::string_view message,
                                 const std::optional<std::string>& link);

// POST /api/auth/start, POST /api/auth/logout, GET /auth/callback.
http::Task<http::Response> auth_start(app_state::AppState state, http::Request req);
http::Task<http::Response> auth_logout(app_state::AppState state, http::Request req);
http::Task<http::Response> auth_callback(app_state::AppState state, http::Request req);

}  // namespace tv4::server
