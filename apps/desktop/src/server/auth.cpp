/*
 * Signs the desktop user in through the browser with an OAuth authorization-code flow and PKCE,
 * and signs them out again. auth_start creates a login under a random state value, stores it among
 * the shared pending logins and hands the browser the provider's address. The redirect reaches
 * auth_callback, which takes that login out again, trades the code for an access token and that
 * for a desktop session token, then records the account and tells the UI. Pending logins work once
 * and expire. The result is shown as a page whose content policy is computed from its own inline
 * style and script.
 */
#include "server/auth.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "app_state/app_state.hpp"
#include "cloud_client/session.hpp"
#include "digest/digest.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "http_client/client.hpp"
#include "local_gateway/loopback.hpp"
#include "random/random.hpp"
#include "seal/codec.hpp"
#include "server/guard.hpp"
#include "server/open_in_browser.hpp"
#include "server/replies.hpp"
#include "server/ui_files.hpp"
#include "server/window.hpp"
#include "state/persistence.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"
#include "text/text.hpp"
#include "vault/vault.hpp"

namespace tv4::server {

namespace {

using Clock = std::chrono::steady_clock;
using SendResult = std::expected<http_client::Response, http_client::ClientError>;

// auth_callback stores the token under this name and auth_logout deletes it, so both must use the
// same slot or a logout would leave the token behind.
constexpr std::string_view kSessionSlot = "desktop_session_token";

// The page carries its style and script inline and allows exactly those two
// by their hashes in its own policy: it is opened from the account service's
// redirect, so files next to it would be one more request to get wrong.
constexpr std::string_view kPageStyle =
    "body{{font-family:system-ui,-apple-system,BlinkMacSystemFont,sans-serif;background:#FAF9F6;"
    "color:#141413;display:grid;place-items:center;min-height:100vh;margin:0;padding:24px;"
    "box-sizing:border-box}}"
    ".card{{background:#fff;border:1px solid rgba(20,20,19,.08);border-radius:18px;padding:34px 36px;"
    "max-width:440px;width:100%;text-align:center;box-shadow:0 12px 32px rgba(20,20,19,.06)}}"
    ".badge{{width:44px;height:44px;border-radius:999px;background:{};color:#fff;font-size:22px;"
    "font-weight:700;display:inline-grid;place-items:center;margin-bottom:14px}}"
    "h1{{margin:0 0 10px;font-size:20px;line-height:1.35}}"
    "p{{margin:0;color:#666560;font-size:14px;line-height:1.65}}"
    "#close-hint{{display:none;margin-top:14px;padding:10px 12px;border-radius:10px;background:#F4F2EC;"
    "font-size:12.5px;color:#4a4944}}"
    "p.open-link{{margin-top:16px}}.open-link a{{color:#d97757;font-weight:600;text-decoration:none}}";

// The placeholders are filled by position: style, badge sign, title, message, link block, script.
// The last two receive finished markup, the title and message escaped text.
constexpr std::string_view kPageTemplate =
    R"(<!doctype html><html lang="zh"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>Tolvane</title><style>{}</style></head><body><div class="card"><div class="badge">{}</div><h1>{}</h1><p>{}</p><div id="close-hint">您现在可以直接关闭此浏览器标签页，返回 Tolvane 桌面客户端继续使用。</div>{}</div>{}</body></html>)";

// The address lands inside a double-quoted attribute, so it has to be HTML-escaped first.
constexpr std::string_view kLinkTemplate =
    R"(<p class="open-link"><a href="{}">打开 Tolvane 窗口 / Open Tolvane →</a></p>)";

// Inserted as a value and not used as a format string, so its braces stay single, unlike those in
// kPageStyle. Browsers often refuse to close a tab that no script opened; if the page is still
// there at 950 ms, the hint to close it by hand appears.
constexpr std::string_view kClosingScript =
    "setTimeout(function(){try{window.close();}catch(e){}},600);setTimeout(function(){var "
    "el=document.getElementById('close-hint');if(el){el.style.display='block';}},950);";

constexpr std::string_view kSuccessMessage =
    "Tolvane 桌面客户端已实时同步你的账户信息。现在可以放心关闭此页面，返回客户端继续使用。";

// Or-ing with 0x20 lets upper and lower case letters share one branch: "4F" becomes 4 << 4 | 15,
// the byte 79. Digits are not validated, as the callers pass SHA-256 hex only.
std::string hex_to_bytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// The cloud base without trailing "/"; the deployment's when none is configured.
std::string cloud_base(const app_state::AppState& state) {
  // Callers append paths that begin with "/", so a slash left at the end would be doubled. A base
  // made of spaces counts as not configured.
  std::string base = state.cloud.api_base;
  if (text::trim(base).empty()) base = endpoints::endpoint_settings().cloud_api_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A client of its own for one login step; loopback peers are reached directly.
std::expected<http_client::Client, http_client::ClientError> login_client(std::string_view url,
                                                                          std::chrono::seconds limit) {
  http_client::ClientOptions o;
  o.total_timeout = limit;
  // A proxy would take a loopback address to mean its own machine.
  if (local_gateway::is_loopback_url(url)) o.proxy = http_client::ProxyMode::None;
  return http_client::Client::build(o);
}

// The client's send waits for the answer, so it runs on the blocking pool.
http::Task<SendResult> send_on_pool(const http_client::Client& client, http_client::Request request) {
  // Filled on the pool thread and read only after the await, when it must hold a result. The
  // client is held by reference, so the caller has to keep it alive until then.
  std::optional<SendResult> sent;
  co_await http::run_blocking([&] { sent = client.send(std::move(request)); });
  co_return std::move(*sent);
}

// A 2xx answer whose body is JSON, else none.
std::optional<nlohmann::json> json_answer(const SendResult& sent) {
  if (!sent || sent->status < 200 || sent->status > 299) return std::nullopt;
  // With exceptions turned off, a body that does not parse comes back as a discarded value, which
  // is checked next.
  auto body = nlohmann::json::parse(sent->body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

// The pointer refers into doc, so doc must outlive it. contains runs first because at throws on a
// missing path; a value that is not a string counts as absent.
const nlohmann::json* string_at(const nlohmann::json& doc, const char* pointer) {
  const nlohmann::json::json_pointer p(pointer);
  if (!doc.contains(p)) return nullptr;
  const nlohmann::json& v = doc.at(p);
  return v.is_string() ? &v : nullptr;
}

// The shared way out for failures of the callback once its query has been read: telemetry and the
// UI get the short code, the browser page gets the reason. The reason may be text from the query
// string and is escaped when the page is rendered.
http::Response auth_callback_failure(const app_state::AppState& state, std::string_view code,
                                     std::string_view reason) {
  telemetry::track_event(*state.telemetry, "login_error", code, "error", "");
  state.ui_events->send(app_state::UiPushEvent{app_state::UiPushEvent::LoginError{std::string(code)}});
  return auth_result_reply(false, "登录未完成 · Tolvane",
                           fmt::format("原因：{}。请关闭此浏览器标签页并在 Tolvane 客户端中重试。", reason),
                           std::nullopt);
}

// Looking for the window may block, so it runs on the blocking pool. If no app window is found,
// nothing happens.
http::Task<void> raise_app_window(std::filesystem::path data_dir) {
  co_await http::run_blocking([&] {
    if (auto pid = find_app_window_browser(data_dir)) activate_app_pid(*pid);
  });
}

}  // namespace

// Works on bytes and leaves only the unreserved URL characters as they are: a space becomes %20,
// and a two-byte UTF-8 letter such as é becomes %C3%A9.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast, a byte above 127 could be negative where char is signed and would index
    // outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// The argument counts random bytes, not characters: 24 bytes give 32 characters and 48 give 64.
std::string random_b64url(std::size_t bytes) { return seal::base64url_encode(random::bytes(bytes)); }

// PKCE's S256 method encodes the 32 raw digest bytes, so the hex text is turned back into bytes
// first; encoding the hex itself would fail the provider's comparison.
std::string pkce_challenge(std::string_view verifier) {
  return seal::base64url_encode(hex_to_bytes(digest::sha256_hex(verifier)));
}

// Both kinds of quote are replaced too, so the result fits in attribute values as well as in text.
// The input is read once, so an ampersand that was just written is not escaped again.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The starting point for apply_login_config, and what stays in force when the cloud's
// configuration cannot be fetched.
LoginSettings default_login_settings() {
  const auto s = endpoints::endpoint_settings();
  return {s.account_oidc_base + "/oidc/auth", s.account_oidc_base + "/oidc/token", s.desktop_client_id};
}

// Accepts https to any host, but plain http only to this machine. The address must be absolute
// with a non-empty host, and the scheme is compared in lower case, so "HTTPS" passes.
bool usable_login_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && local_gateway::is_loopback_url(url);
}

void apply_login_config(LoginSettings& settings, const nlohmann::json& config) {
  if (!config.is_object()) return;
  // A missing, blank or non-string value yields none and leaves the current setting alone, so each
  // setting is replaced or kept on its own.
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) return std::nullopt;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  // The answer is neither signed nor sealed: an endpoint that would carry the
  // code or the verifier in the clear to another machine is not taken.
  if (auto v = member("authorization_endpoint"); v && usable_login_endpoint(*v))
    settings.authorization_endpoint = *v;
  if (auto v = member("token_endpoint"); v && usable_login_endpoint(*v)) settings.token_endpoint = *v;
  if (auto v = member("desktop_client_id")) settings.client_id = *v;
}

// The endpoint goes in unencoded because it is a URL already, and it is expected to have no query
// of its own, since "?" is added here. The other inserted values are percent-encoded so that none
// can add a parameter.
std::string authorization_url(const LoginSettings& settings, std::string_view redirect_uri,
                              std::string_view state, std::string_view challenge, std::string_view lang) {
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope={}&state={}&code_challenge={}"
      "&code_challenge_method=S256&ui_locales={}",
      settings.authorization_endpoint, percent_encode(settings.client_id), percent_encode(redirect_uri),
      percent_encode(kLoginScope), percent_encode(state), percent_encode(challenge), percent_encode(lang));
}

void remember_pending_login(PendingLogins& logins, PendingLogin login, Clock::time_point now) {
  // Expired logins go first, so the limit below is applied to live ones.
  std::erase_if(logins, [&](const auto& e) { return now - e.second.started_at >= kPendingLoginLifetime; });
  // Copied out before login is moved into the map, which would leave its state string unusable as
  // the key.
  std::string key = login.state;
  logins.insert_or_assign(std::move(key), std::move(login));
  // Over the limit, the login that started earliest makes room. A user who returns to that old
  // browser tab gets invalid_state and has to start again.
  while (logins.size() > kPendingLoginLimit) {
    auto oldest = std::min_element(logins.begin(), logins.end(), [](const auto& a, const auto& b) {
      return a.second.started_at < b.second.started_at;
    });
    logins.erase(oldest);
  }
}

std::optional<PendingLogin> take_pending_login(PendingLogins& logins, const std::string& state,
                                               Clock::time_point now) {
  auto it = logins.find(state);
  if (it == logins.end()) return std::nullopt;
  PendingLogin login = std::move(it->second);
  // Removed before its age is checked, so a state value works at most once and an expired login is
  // cleaned up as well.
  logins.erase(it);
  if (now - login.started_at >= kPendingLoginLifetime) return std::nullopt;
  return login;
}

AuthResultPage render_auth_result(bool ok, std::string_view title, std::string_view message,
                                  const std::optional<std::string>& link) {
  // kPageStyle is a format string, hence its doubled braces. The badge colour becomes part of the
  // text, so success and failure pages have different style hashes.
  const std::string style = fmt::format(fmt::runtime(kPageStyle), ok ? "#15803d" : "#b91c1c");
  const std::string link_block = link ? fmt::format(kLinkTemplate, html_escape(*link)) : std::string();
  const std::string script = ok ? fmt::format("<script>{}</script>", kClosingScript) : std::string();
  AuthResultPage page;
  // The title and message are escaped here, so callers pass plain text; escaping them earlier
  // would show the entities on the page.
  page.html = fmt::format(kPageTemplate, style, ok ? "✓" : "!", html_escape(title), html_escape(message),
                          link_block, script);
  // A policy hash covers the exact text between the tags, without the tags, as base64 of the raw
  // digest. A single changed byte makes the browser block the block, so the very strings put into
  // the page are hashed.
  const auto hash = [](std::string_view text) {
    return fmt::format("'sha256-{}'", seal::base64_encode(hex_to_bytes(digest::sha256_hex(text))));
  };
  // The failure page has no script, so its policy lists no script hash.
  page.policy = fmt::format("frame-ancestors 'none'; script-src 'self'{}; style-src 'self' {}",
                            ok ? " " + hash(kClosingScript) : std::string(), hash(style));
  return page;
}

// The page and its policy come from one rendering and must stay together, since the hashes fit
// only that HTML.
http::Response auth_result_reply(bool ok, std::string_view title, std::string_view message,
                                 const std::optional<std::string>& link) {
  AuthResultPage page = render_auth_result(ok, title, message, link);
  http::Response res = html_response(std::move(page.html));
  res.headers.set("Content-Security-Policy", page.policy);
  return res;
}

http::Task<http::Response> auth_start(app_state::AppState state, http::Request req) {
  static const JsonShape kShape = JsonShape::flat({"lang", "open_browser"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct AuthStartPayload");
  // Without these fields the login page is asked for in Chinese and the browser is opened.
  const std::string lang = r.optional_string("lang").value_or("zh");
  const bool open_browser = r.optional_bool("open_browser").value_or(true);
  if (!r.ok()) co_return shape_refusal(*r.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);

  const std::string base = cloud_base(state);
  LoginSettings settings = default_login_settings();
  const std::string config_url = base + "/v1/auth/config";
  // Fetching the configuration is optional: if the client cannot be built, the 6 seconds run out
  // or the answer is not usable JSON, the default settings stay and the login still starts.
  if (auto client = login_client(config_url, std::chrono::seconds(6))) {
    http_client::Request get;
    get.url = config_url;
    get.headers.push_back({"Accept", "application/json"});
    const SendResult sent = co_await send_on_pool(*client, std::move(get));
    if (auto config = json_answer(sent)) apply_login_config(settings, *config);
  }

  PendingLogin login;
  // The state value comes back with the redirect and is the key under which the callback finds
  // this login.
  login.state = random_b64url(24);
  // Stays in this process until the token request; the browser's address carries only the
  // challenge derived from it.
  login.code_verifier = random_b64url(48);
  login.client_nonce = random_b64url(16);
  // Kept with the login because the token request must repeat the same redirect address that the
  // authorization request named.
  login.redirect_uri = fmt::format("http://127.0.0.1:{}/auth/callback", state.ui_port);
  // The callback uses the endpoint and client id stored here, so both halves of one login talk to
  // the same provider even if the configuration changes meanwhile.
  login.token_endpoint = settings.token_endpoint;
  login.client_id = settings.client_id;
  login.started_at = Clock::now();
  // Built before login is moved into the map below.
  const std::string url =
      authorization_url(settings, login.redirect_uri, login.state, pkce_challenge(login.code_verifier), lang);
  // Stored before the browser opens, so that even an immediate redirect finds its login.
  state.pending_logins->with(
      [&](PendingLogins& logins) { remember_pending_login(logins, std::move(login), Clock::now()); });
  if (open_browser) open_in_browser(url);
  nlohmann::ordered_json answer;
  answer["ok"] = true;
  // Returned whether or not the browser was opened, so the caller can open the address itself.
  answer["auth_url"] = url;
  co_return json_reply_body(answer);
}

http::Task<http::Response> auth_logout(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const std::filesystem::path vault_dir = state.data_dir;
  // The stored token goes first and the one in memory next, so neither copy is left for later
  // cloud calls.
  co_await http::run_blocking([&] { vault::delete_secret(vault_dir, kSessionSlot); });
  cloud_client::set_desktop_session_token(state.cloud, std::nullopt);
  telemetry::track_event(*state.telemetry, "logout", "account", "ok", "");
  state.ui_events->send(app_state::UiPushEvent{app_state::UiPushEvent::AuthChanged{false}});
  // Clearing, saving and serialising happen in one with call, so the answer shows the very state
  // that was saved.
  std::string answer = state.state->with([&](state::DesktopState& s) {
    s.account_email.reset();
    s.account_name.reset();
    state::save_desktop_state_logged(s, state.state_path);
    return s.serialize_compact();
  });
  co_return http::Response::with_type(200, "application/json", std::move(answer));
}

// Reached through the provider's redirect. What ties the request to a login started here is its
// state value, which must match a pending login.
http::Task<http::Response> auth_callback(app_state::AppState state, http::Request req) {
  auto query = extract_query(req);
  if (!query) co_return std::move(query.error());
  // Each lookup has two layers: an error for a query that cannot be read, and an empty optional
  // for an absent parameter. Hence the double dereference further down.
  auto code = query->text("code");
  if (!code) co_return query_refusal(code.error());
  auto login_state = query->text("state");
  if (!login_state) co_return query_refusal(login_state.error());
  auto error = query->text("error");
  if (!error) co_return query_refusal(error.error());

  // Checked before the code, because a redirect that reports an error normally carries none and
  // would otherwise be shown as missing_code.
  if (*error) co_return auth_callback_failure(state, "oauth_error", **error);
  if (!*code || !*login_state) co_return auth_callback_failure(state, "missing_code", "missing_code");
  // Taken out within one with call, so a reloaded callback page cannot use the same login twice;
  // the second request gets invalid_state.
  const auto pending = state.pending_logins->with(
      [&](PendingLogins& logins) { return take_pending_login(logins, **login_state, Clock::now()); });
  if (!pending) co_return auth_callback_failure(state, "invalid_state", "invalid_state (请重新发起登录)");

  auto token_client = login_client(pending->token_endpoint, std::chrono::seconds(15));
  if (!token_client) co_return auth_callback_failure(state, "http_init", "http_init");
  http_client::Request token_request;
  token_request.method = "POST";
  token_request.url = pending->token_endpoint;
  token_request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  token_request.headers.push_back({"Accept", "application/json"});
  // Repeats the client id and redirect address of the authorization request and adds the verifier,
  // which the provider checks against the earlier challenge. The values are encoded because a code
  // may contain characters such as "/" or "+".
  token_request.body =
      fmt::format("grant_type=authorization_code&client_id={}&code={}&redirect_uri={}&code_verifier={}",
                  percent_encode(pending->client_id), percent_encode(**code),
                  percent_encode(pending->redirect_uri), percent_encode(pending->code_verifier));
  const SendResult token_sent = co_await send_on_pool(*token_client, std::move(token_request));
  const auto token_answer = json_answer(token_sent);
  // Points into token_answer, which therefore has to live until the token is copied into the
  // exchange body.
  const nlohmann::json* access_token = token_answer ? string_at(*token_answer, "/access_token") : nullptr;
  if (!access_token) co_return auth_callback_failure(state, "token_exchange", "token_exchange");

  // The exchange is plain JSON and carries the access token: never in the
  // clear to another machine.
  const std::string exchange_url = cloud_base(state) + "/v1/auth/desktop-exchange";
  if (!usable_login_endpoint(exchange_url))
    co_return auth_callback_failure(state, "cloud_exchange", "cloud_exchange");
  auto exchange_client = login_client(exchange_url, std::chrono::seconds(15));
  if (!exchange_client) co_return auth_callback_failure(state, "http_init", "http_init");
  nlohmann::ordered_json exchange_body;
  exchange_body["access_token"] = access_token->get<std::string>();
  exchange_body["client_nonce"] = pending->client_nonce;
  exchange_body["device_id_hash"] = state.cloud.device_id_hash;
  http_client::Request exchange_request;
  exchange_request.method = "POST";
  exchange_request.url = exchange_url;
  exchange_request.headers.push_back({"Content-Type", "application/json"});
  // With the default error handling, dump would throw on a string that is not valid UTF-8; replace
  // substitutes the bad bytes.
  exchange_request.body = exchange_body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const SendResult exchange_sent = co_await send_on_pool(*exchange_client, std::move(exchange_request));
  const auto exchange = json_answer(exchange_sent);
  if (!exchange) co_return auth_callback_failure(state, "cloud_exchange", "cloud_exchange");

  const nlohmann::json* session = string_at(*exchange, "/desktop_session_token");
  if (session && !session->get_ref<const std::string&>().empty()) {
    const std::string token = session->get<std::string>();
    const std::filesystem::path vault_dir = state.data_dir;
    // The result of storing is not used: if it fails, the token is still set in memory just below
    // and serves the running program.
    co_await http::run_blocking([&] { (void)vault::store_secret(vault_dir, kSessionSlot, token); });
    cloud_client::set_desktop_session_token(state.cloud, token);
    // The cloud session from before the login is dropped after the new token is set, so the
    // session opened next belongs to the signed-in account.
    cloud_client::clear_cloud_session(state.cloud);
    (void)co_await cloud_client::session_init(state.cloud);
  }

  std::optional<std::string> email;
  if (const auto* e = string_at(*exchange, "/user/email"); e && !e->get_ref<const std::string&>().empty())
    email = e->get<std::string>();
  std::optional<std::string> name;
  const nlohmann::json* raw_name = string_at(*exchange, "/user/name");
  // The username is tried only when the name is missing or not a string. A name that is blank
  // after trimming leaves the account without one.
  if (!raw_name) raw_name = string_at(*exchange, "/user/username");
  if (raw_name) {
    const std::string_view trimmed = text::trim(raw_name->get_ref<const std::string&>());
    if (!trimmed.empty()) name = std::string(trimmed);
  }
  // Both fields are overwritten even when empty, so no detail of a previously signed-in account
  // remains.
  state.state->with([&](state::DesktopState& s) {
    s.account_email = email;
    s.account_name = name;
    state::save_desktop_state_logged(s, state.state_path);
  });

  // Fallback label for the UI event and the page title when the account has no email.
  const std::string label = email.value_or("Tolvane");
  telemetry::track_event(*state.telemetry, "login_success", "oidc", "ok", "");
  state.ui_events->send(app_state::UiPushEvent{app_state::UiPushEvent::LoginOk{label}});
  (void)call_focus_hook(*state.focus_hook, "login_ok");
  co_await raise_app_window(state.data_dir);
  std::optional<std::string> link;
  // The page offers a link into the app only while no UI event stream is open, when there may be
  // no window to return to.
  if (state.ui_streams->load() == 0) link = fmt::format("http://127.0.0.1:{}/?tab=ask", state.ui_port);
  co_return auth_result_reply(true, "已登录 " + label, kSuccessMessage, link);
}

}  // namespace tv4::server
