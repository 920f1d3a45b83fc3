/*
 * Runs the desktop login from start to logout against a fake OpenID provider, a fake cloud and a
 * real desktop server on loopback. A start request yields the provider's address, the provider
 * sends the browser back to the callback, and the server trades the code for an access token and
 * that for a desktop session token. The pending login, found by its state, links start and
 * callback and can be redeemed once. The tests then look at each place the result reaches: page,
 * UI events, vault, account state and telemetry. Endpoint settings, the pending list, encoders and
 * the account summary are also tested alone.
 */
#include "server/auth.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "cloud_client/session.hpp"
#include "desktop_server.hpp"
#include "server/account.hpp"
#include "server/open_in_browser.hpp"
#include "state/persistence.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_oidc.hpp"
#include "support/scoped_env.hpp"
#include "telemetry/handle.hpp"
#include "vault/vault.hpp"

namespace tv4::server {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Collects text in slices of up to 100 ms until the needle appears or the limit passes. It returns
// what it has in either case, so callers search the result again. Text read after the needle is
// included and will not come from the connection a second time.
std::string read_until(test::RawConn& c, std::string_view needle, std::chrono::milliseconds limit = 5s) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    all += c.read_some(100ms);
  return all;
}

// A UI event exactly as it goes over the wire; tests compare whole frames, key order included.
std::string frame(std::string_view data) { return "event: ui_event\ndata: " + std::string(data) + "\n\n"; }

// The login's three peers on loopback: the OpenID provider, the cloud (plain
// login routes and sealed account routes) and the desktop server.
struct Login {
  // Members are built in the order of their declaration, not of this list: the environment
  // variables come first and the cloud before the server, which needs its address. The handlers
  // capture this, so a Login must not be copied or moved.
  Login() : cloud([this](const test::FakeCloud::Call& c) { return sealed_answer(c); }), server(cloud.base()) {
    cloud.serve_plain([this](const test::FakeCloud::Call& c) { return plain_answer(c); });
  }

  // Answers the two unsealed login routes and returns nullopt for other paths.
  std::optional<http::Response> plain_answer(const test::FakeCloud::Call& c) {
    if (c.path == "/v1/auth/config") {
      // The client id is wrapped in blanks on purpose. The first test expects it without them in
      // the login address.
      return http::Response::with_type(200, "application/json",
                                       json{{"authorization_endpoint", oidc.authorization_endpoint()},
                                            {"token_endpoint", oidc.token_endpoint()},
                                            {"desktop_client_id", " " + oidc.client_id() + " "}}
                                           .dump());
    }
    if (c.path == "/v1/auth/desktop-exchange") {
      // Comes before the body is checked, so a test can force an answer whatever the server sent.
      if (exchange_override)
        return http::Response::with_type(exchange_override->first, "application/json",
                                         exchange_override->second);
      // Without exceptions, broken JSON gives a discarded value. That is not an object, so the
      // request is refused below.
      const auto body = json::parse(c.body, nullptr, false);
      // Accepts the exchange only with an access token this provider issued, the server's own
      // device hash and a nonce of 22 characters, the length of 16 random bytes in base64url
      // without padding.
      const bool fits = body.is_object() && body.value("access_token", "") != "" &&
                        oidc.issued(body.value("access_token", "")) &&
                        body.value("client_nonce", "").size() == 22 &&
                        body.value("device_id_hash", "") == server.state.cloud.device_id_hash;
      if (!fits) return http::Response::with_type(400, "application/json", R"({"error":"bad exchange"})");
      // The blanks around the name must be gone when it reaches the account state.
      return http::Response::with_type(
          200, "application/json",
          R"({"desktop_session_token":"dst_live_1","user":{"email":"ada@example.com","name":"  Ada L. "}})");
    }
    return std::nullopt;
  }

  // Opens the cloud session, gives the account route whatever account_answer holds, and meets
  // other sealed calls with an empty object.
  test::FakeCloud::Answer sealed_answer(const test::FakeCloud::Call& c) {
    if (c.path == "/v1/quill/session/init")
      return test::sealed(200, R"({"session_token":"cs_1","expires_in":3600})");
    if (c.path == "/v1/auth/desktop-account") return account_answer;
    return test::sealed(200, "{}");
  }

  std::string token_header() const { return "x-tolvane-token: " + server.state.session_token + "\r\n"; }

  // Starts a login and returns the provider's address, or an empty string if the server refuses.
  // The default body asks for no browser.
  std::string start(const std::string& body = R"({"open_browser":false})") {
    auto res = server.request("POST", "/api/auth/start",
                              token_header() + "Content-Type: application/json\r\n", body);
    if (!res || res->status != 200) return {};
    return json::parse(res->body).at("auth_url").get<std::string>();
  }

  // What the provider sends the browser back to, as a request target.
  std::string authorized_callback(const std::string& auth_url) {
    // The fake provider takes the query alone, so everything up to the question mark is cut off.
    auto a = oidc.authorize(auth_url.substr(auth_url.find('?') + 1));
    EXPECT_TRUE(a.location) << a.refusal;
    if (!a.location) return {};
    // Drops scheme, host and port, since a request line carries only the path and query.
    return a.location->substr(a.location->find("/auth/callback"));
  }

  // Reads the state back out of a login address, so that tests can build callbacks the provider
  // never sent.
  static std::string state_of(const std::string& url) {
    auto q = http::Query::parse(url.substr(url.find('?') + 1));
    return q->first("state").value_or("");
  }

  // Sends no token header, because a browser redirected by the provider has none. What ties the
  // callback to a login is its state.
  std::optional<test::RawResponse> callback(const std::string& target) {
    return server.request("GET", target);
  }

  // The targets of the queued records with this event name, in queue order; for a failed login the
  // target is the error code.
  std::vector<std::string> telemetry(std::string_view name) const {
    std::vector<std::string> targets;
    server.state.telemetry->queue->with([&](const auto& q) {
      for (const auto& r : q)
        if (r.event_name == name) targets.push_back(r.target);
    });
    return targets;
  }

  bool calls_to(std::string_view path) const {
    for (const auto& c : cloud.calls())
      if (c.path == path) return true;
    return false;
  }

  // Keeps secrets in a file below the server's own directory, so tests neither read nor change the
  // system's key store.
  test::ScopedEnv file_vault{"TV4_VAULT_FILE_ONLY", "1"};
  test::ScopedEnv no_browser{"TV4_NO_BROWSER", "1"};
  test::FakeOidc oidc;
  std::optional<std::pair<unsigned, std::string>> exchange_override;  // status and body
  // By default the account route is unavailable; summary tests replace this before they ask.
  test::FakeCloud::Answer account_answer = test::sealed(503, "{}");
  test::FakeCloud cloud;
  test::DesktopServer server;
};

// An open UI window. The token travels in the query, as a browser's EventSource cannot set
// headers. The constructor waits for the first ping, so the stream is up before the test does
// anything that pushes an event.
struct EventStream {
  explicit EventStream(Login& l) : conn(l.server.port()) {
    conn.send("GET /api/events?token=" + l.server.state.session_token +
              " HTTP/1.1\r\nHost: " + l.server.host() + "\r\n\r\n");
    read_until(conn, ": ping\n\n");
  }
  test::RawConn conn;
};

// The complete successful path, checked at each place that learns of it. The UI stream is opened
// before the start, so the page needs no link back and the login_ok event has a receiver.
TEST(Login, SignsInAgainstTheProviderAndTheCloud) {
  Login l;
  EventStream events(l);
  const std::string url = l.start(R"({"lang":"en-GB"})");
  const std::string port = std::to_string(l.server.port());
  // The redirect address carries the server's actual port and is percent-encoded, with %20 and not
  // + between the scopes. The parts that vary, state and challenge, come after this prefix.
  const std::string prefix = l.oidc.authorization_endpoint() + "?client_id=" + l.oidc.client_id() +
                             "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port +
                             "%2Fauth%2Fcallback&response_type=code&scope=openid%20profile%20email&state=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&ui_locales=en-GB")) << url;
  const std::string state = Login::state_of(url);
  // The length that random_b64url gives for 24 bytes.
  EXPECT_EQ(state.size(), 32u);

  auto res = l.callback(l.authorized_callback(url));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->body.find("<h1>已登录 ada@example.com</h1>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("window.close()"), std::string::npos);
  EXPECT_EQ(res->body.find("?tab=ask"), std::string::npos) << "a UI stream is open: no link";

  // The provider saw the verifier of the challenge, the client id and the redirect.
  const auto token_calls = l.oidc.token_calls();
  // Needed before token_calls[0] is used, and it shows that the code was redeemed exactly once.
  ASSERT_EQ(token_calls.size(), 1u);
  EXPECT_EQ(token_calls[0].refusal, "");
  // 48 random bytes as base64url, within the 43 to 128 characters that PKCE allows.
  EXPECT_EQ(token_calls[0].form.at("code_verifier").size(), 64u);
  EXPECT_TRUE(token_calls[0].body.starts_with("grant_type=authorization_code&client_id="))
      << token_calls[0].body;

  // The token has to be in the vault, which survives a restart, and in the running cloud client,
  // which uses it at once.
  EXPECT_EQ(vault::load_secret(l.server.dir.path(), "desktop_session_token"), "dst_live_1");
  EXPECT_EQ(cloud_client::desktop_session_token(l.server.state.cloud), "dst_live_1");
  // Logging in must also lead to a cloud session that belongs to the user, so one of the session
  // requests has to carry the new token.
  bool session_with_token = false;
  for (const auto& c : l.cloud.calls())
    if (c.path == "/v1/quill/session/init" && c.opened &&
        c.opened->plaintext.find("\"desktop_session_token\":\"dst_live_1\"") != std::string::npos)
      session_with_token = true;
  EXPECT_TRUE(session_with_token);
  l.server.state.state->with([](const state::DesktopState& s) {
    EXPECT_EQ(s.account_email, "ada@example.com");
    EXPECT_EQ(s.account_name, "Ada L.");
  });
  const std::string ok = frame(R"({"event":"login_ok","email":"ada@example.com"})");
  EXPECT_NE(read_until(events.conn, ok).find(ok), std::string::npos);
  EXPECT_EQ(l.telemetry("login_success"), std::vector<std::string>{"oidc"});

  // The state is spent: the same callback again fails.
  l.server.state.pending_logins->with([&](const PendingLogins& p) { EXPECT_FALSE(p.contains(state)); });
}

// The exchange answers without an email or a session token. The page then greets with the product
// name and, as no EventStream is open, offers a link to the local UI.
TEST(Login, WithoutAnOpenWindowTheSuccessPageLinksBackAndAMissingEmailReadsTolvane) {
  Login l;
  l.exchange_override.emplace(200, R"({"user":{"name":"","username":"x"}})");
  // An account from an earlier login, so the test can tell clearing the fields from never having
  // set them.
  l.server.state.state->with([](state::DesktopState& s) {
    s.account_email = "old@example.com";
    s.account_name = "Old";
  });
  auto res = l.callback(l.authorized_callback(l.start()));
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find("<h1>已登录 Tolvane</h1>"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("href=\"http://127.0.0.1:" + std::to_string(l.server.port()) + "/?tab=ask\""),
            std::string::npos);
  // No session token in the answer: nothing stored, yet the login counts.
  EXPECT_EQ(vault::load_secret(l.server.dir.path(), "desktop_session_token"), std::nullopt);
  l.server.state.state->with([](const state::DesktopState& s) {
    EXPECT_EQ(s.account_email, std::nullopt);
    EXPECT_EQ(s.account_name, std::nullopt);  // "" is taken over the username, then dropped
  });
}

TEST(Login, EveryFailureAnswersItsPageAndTellsTheUi) {
  struct Case {
    const char* name;
    // Runs after the event stream is open and may start a login or change the fakes first.
    std::function<std::string(Login&)> target;  // sets the scene, gives the callback target
    const char* code;
    const char* reason;
    std::size_t pending_after;  // logins still waiting afterwards
  };
  // pending_after shows how far a callback got. An OAuth error, a missing code and an unknown
  // state end before the login is taken, so 1 remains. The two exchange failures come after it was
  // taken and leave 0. The last case never starts a login.
  const std::vector<Case> cases = {
      {"oauth error with a code",
       [](Login& l) {
         // Carries a code as well as an error; the error must win.
         return "/auth/callback?error=access_denied&code=c&state=" + Login::state_of(l.start());
       },
       "oauth_error", "原因：access_denied。", 1},
      {"no code", [](Login& l) { return "/auth/callback?state=" + Login::state_of(l.start()); },
       "missing_code", "原因：missing_code。", 1},
      {"unknown state", [](Login& l) { return l.authorized_callback(l.start()) + "x"; }, "invalid_state",
       "原因：invalid_state (请重新发起登录)。", 1},
      {"numeric access token",
       [](Login& l) {
         // A token of the wrong JSON type counts as a failed token exchange and is not turned into
         // text.
         l.oidc.answer_token_with(200, R"({"access_token":42})");
         return l.authorized_callback(l.start());
       },
       "token_exchange", "原因：token_exchange。", 0},
      {"exchange answers 500",
       [](Login& l) {
         l.exchange_override.emplace(500, "{}");
         return l.authorized_callback(l.start());
       },
       "cloud_exchange", "原因：cloud_exchange。", 0},
      {"script in the reason",
       [](Login&) { return std::string("/auth/callback?error=%3Cscript%3Ealert(1)%3C%2Fscript%3E"); },
       "oauth_error", "原因：&lt;script&gt;alert(1)&lt;/script&gt;。", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Login, so the telemetry list and the pending count hold the traces of
    // one failure.
    Login l;
    EventStream events(l);
    const std::string target = c.target(l);
    auto res = l.callback(target);
    ASSERT_TRUE(res);
    // Even a failed login answers 200: the page is for a person, and the UI learns of the failure
    // from the event below.
    EXPECT_EQ(res->status, 200u);
    EXPECT_NE(res->body.find("<h1>登录未完成 · Tolvane</h1>"), std::string::npos);
    EXPECT_NE(res->body.find(c.reason), std::string::npos) << res->body;
    EXPECT_EQ(res->body.find("<script>"), std::string::npos) << "no closing script, nothing injected";
    const std::string pushed = frame(std::string(R"({"event":"login_error","code":")") + c.code + "\"}");
    EXPECT_NE(read_until(events.conn, pushed).find(pushed), std::string::npos);
    EXPECT_EQ(l.telemetry("login_error"), std::vector<std::string>{c.code});
    // None of the failures may leave a token behind.
    EXPECT_EQ(vault::load_secret(l.server.dir.path(), "desktop_session_token"), std::nullopt);
    const std::size_t pending =
        l.server.state.pending_logins->with([](const PendingLogins& p) { return p.size(); });
    EXPECT_EQ(pending, c.pending_after);
  }
}

// An error reported for a state does not use it up, so a genuine callback can still finish that
// login. Success does use it up, and the same target then fails with invalid_state.
TEST(Login, AnOauthErrorLeavesTheLoginUsableAndAReusedStateFails) {
  Login l;
  const std::string url = l.start();
  // Fetched before the error is sent, so the code and state are those of a login that was pending
  // all along.
  const std::string target = l.authorized_callback(url);
  auto refused = l.callback("/auth/callback?error=access_denied&state=" + Login::state_of(url));
  ASSERT_TRUE(refused);
  auto ok = l.callback(target);
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->body.find("已登录 ada@example.com"), std::string::npos) << ok->body;
  auto again = l.callback(target);
  ASSERT_TRUE(again);
  EXPECT_NE(again->body.find("invalid_state"), std::string::npos);
}

// Two code parameters make the request ambiguous, so it is answered with 400 before any login code
// runs: no telemetry is written and the login stays pending.
TEST(Login, ARepeatedQueryKeyIsRefusedBeforeTheHandler) {
  Login l;
  auto res = l.callback("/auth/callback?code=a&code=b&state=" + Login::state_of(l.start()));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400u);
  EXPECT_TRUE(l.telemetry("login_error").empty());
  l.server.state.pending_logins->with([](const PendingLogins& p) { EXPECT_EQ(p.size(), 1u); });
}

// The cloud address is plain http and not loopback. The provider is reachable, so the token step
// succeeds and the failure must come from the cloud step.
TEST(Login, TheExchangeNeverGoesInTheClearToAnotherMachine) {
  test::ScopedEnv file_vault{"TV4_VAULT_FILE_ONLY", "1"};
  test::FakeOidc oidc;
  test::DesktopServer server("http://cloud.example");
  // A login as a start would have left it, aimed at the loopback provider.
  const std::string verifier = random_b64url(48);
  // Initialised by position, so the order has to follow the members of PendingLogin: state,
  // verifier, redirect address, token endpoint, client id, nonce and start time.
  PendingLogin login{"st",
                     verifier,
                     fmt::format("http://127.0.0.1:{}/auth/callback", server.port()),
                     oidc.token_endpoint(),
                     oidc.client_id(),
                     "nonce",
                     std::chrono::steady_clock::now()};
  // The challenge is derived from the planted verifier; otherwise the provider would refuse the
  // code when the server presents that verifier.
  auto a =
      oidc.authorize("client_id=" + oidc.client_id() + "&redirect_uri=" + percent_encode(login.redirect_uri) +
                     "&response_type=code&scope=openid%20profile%20email&state=st&code_challenge=" +
                     pkce_challenge(verifier) + "&code_challenge_method=S256");
  ASSERT_TRUE(a.location) << a.refusal;
  // The map key must equal the state in the callback, since that is how the server finds the
  // login.
  server.state.pending_logins->with([&](PendingLogins& p) { p["st"] = login; });
  auto res = server.request("GET", a.location->substr(a.location->find("/auth/callback")));
  ASSERT_TRUE(res);
  // The provider was asked once, so the login got past the token step before it failed.
  EXPECT_EQ(oidc.token_calls().size(), 1u);
  EXPECT_NE(res->body.find("原因：cloud_exchange。"), std::string::npos) << res->body;
}

// Each field is judged alone and keeps its default when the offered value does not fit.
TEST(LoginSettings, TakesOnlyEndpointsThatKeepTheSecretsOffThePlainNetwork) {
  struct Case {
    json config;
    std::string auth;
    std::string token;
    std::string client;
  };
  const LoginSettings d = default_login_settings();
  // Plain http to another host is refused, https is taken with its blanks trimmed, and plain http
  // is allowed on loopback. Blank strings, numbers and other schemes leave the default, as does a
  // configuration that is not an object. The third case mixes both: new token endpoint and client
  // id, default authorization endpoint.
  const std::vector<Case> cases = {
      {json{{"authorization_endpoint", "http://idp.example/auth"},
            {"token_endpoint", "http://idp.example/t"}},
       d.authorization_endpoint, d.token_endpoint, d.client_id},
      {json{{"authorization_endpoint", " https://idp.example/auth "},
            {"token_endpoint", "https://idp.example/t"}},
       "https://idp.example/auth", "https://idp.example/t", d.client_id},
      {json{{"token_endpoint", "http://127.0.0.1:8123/t"}, {"desktop_client_id", "  abc  "}},
       d.authorization_endpoint, "http://127.0.0.1:8123/t", "abc"},
      {json{{"token_endpoint", "   "},
            {"desktop_client_id", 5},
            {"authorization_endpoint", "ftp://idp.example"}},
       d.authorization_endpoint, d.token_endpoint, d.client_id},
      {json::array(), d.authorization_endpoint, d.token_endpoint, d.client_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    // Starts from the defaults again, so an accepted value does not carry over into the next case.
    LoginSettings s = d;
    apply_login_config(s, c.config);
    EXPECT_EQ(s.authorization_endpoint, c.auth);
    EXPECT_EQ(s.token_endpoint, c.token);
    EXPECT_EQ(s.client_id, c.client);
  }
  EXPECT_TRUE(d.authorization_endpoint.starts_with("https://"));
  EXPECT_EQ(d.client_id.size(), 21u);
}

// Starting a login must work without the cloud's configuration: the address is then built from the
// default endpoint and client id.
TEST(LoginSettings, AnUnreachableCloudLeavesTheDefaults) {
  test::ScopedEnv no_browser{"TV4_NO_BROWSER", "1"};
  test::DesktopServer server;  // cloud on a closed port
  auto res = server.request(
      "POST", "/api/auth/start",
      "x-tolvane-token: " + server.state.session_token + "\r\nContent-Type: application/json\r\n", "{}");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  const std::string url = json::parse(res->body).at("auth_url");
  const LoginSettings d = default_login_settings();
  EXPECT_TRUE(url.starts_with(d.authorization_endpoint + "?client_id=" + d.client_id + "&")) << url;
  // The body names no language, and the login page is then asked for in Chinese.
  EXPECT_TRUE(url.ends_with("&ui_locales=zh")) << url;
  auto refused = server.request("POST", "/api/auth/start", "Content-Type: application/json\r\n", "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "unauthorized loopback request");
}

// Five attempts are made to open an address, and just the last may reach the launcher. The order
// matters, because the environment changes between them.
TEST(LoginSettings, OpensOnlyHttpAddressesAndOnlyWhenAskedAndAllowed) {
  // A stand-in for xdg-open that notes how it was called.
  test::TempDir bin;
  const auto opened = bin / "opened";
  // Notes the number of arguments and the first one, which shows whether the address arrived whole
  // as a single argument.
  test::write_file(bin / "xdg-open",
                   "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // Our directory goes in front, so this xdg-open is found before a real one. It is set before the
  // server starts.
  test::ScopedEnv path{"PATH", bin.path().string() + ":" + std::string(std::getenv("PATH"))};
  Login l;  // TV4_NO_BROWSER set
  {
    // Blanks and capitals do not matter in this variable: " YES " still suppresses the browser.
    test::ScopedEnv shouting{"TV4_NO_BROWSER", " YES "};
    open_in_browser("https://idp.example/suppressed");
  }
  test::ScopedEnv allowed{"TV4_NO_BROWSER", "0"};
  // A file address is refused even though browsers are now allowed, and so is the next one: the
  // scheme is matched in lower case, so HTTPS in capitals is not opened.
  open_in_browser("file:///etc/passwd");
  open_in_browser("HTTPS://idp.example/capitals");
  EXPECT_FALSE(l.start(R"({"open_browser":false})").empty());
  // An empty body does open the browser; a caller has to say open_browser false to prevent it.
  const std::string url = l.start("{}");
  ASSERT_FALSE(url.empty());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The launcher runs apart from the request, so the test waits for its file to appear.
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);  // room for any call that should not have happened
  // Comparing the whole file proves that there was one call with one argument; any other attempt
  // would have added a line.
  EXPECT_EQ(test::read_file(opened), "1|" + url + "\n");
}

// Times are passed in, so ten minutes can be tested without waiting. A login is expired when its
// age reaches exactly ten minutes.
TEST(PendingLogins, ForgetsAbandonedLoginsAfterTenMinutesAndKeepsAtMost32) {
  const auto t0 = std::chrono::steady_clock::now();
  PendingLogins logins;
  auto make = [](std::string state, std::chrono::steady_clock::time_point at) {
    PendingLogin p;
    p.state = std::move(state);
    p.started_at = at;
    return p;
  };
  // 33 logins one second apart: adding s32 would exceed the limit of 32, so the oldest, s0, is
  // removed.
  for (int i = 0; i < 33; ++i)
    remember_pending_login(logins, make("s" + std::to_string(i), t0 + i * 1s), t0 + i * 1s);
  EXPECT_EQ(logins.size(), 32u);
  EXPECT_FALSE(logins.contains("s0")) << "the oldest gives way";
  EXPECT_TRUE(logins.contains("s32"));

  // Ten minutes after the first ones were started, the next start drops them.
  remember_pending_login(logins, make("late", t0 + 10min + 5s), t0 + 10min + 5s);
  EXPECT_FALSE(logins.contains("s1"));
  // The time is now 605 seconds after t0. s5 began at 5 seconds and is exactly 600 old, so it
  // goes; s6 is 599 old and stays.
  EXPECT_FALSE(logins.contains("s5"));
  EXPECT_TRUE(logins.contains("s6"));
  EXPECT_TRUE(logins.contains("late"));

  // A callback that comes too late finds nothing, and the entry is gone.
  EXPECT_FALSE(take_pending_login(logins, "s6", t0 + 6s + 10min));
  // Taking s6 at 606 seconds finds it exactly 600 old. It is refused and also removed, so a late
  // callback leaves nothing behind.
  EXPECT_FALSE(logins.contains("s6"));
  auto fresh = take_pending_login(logins, "late", t0 + 10min + 6s);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state, "late");
  // Still young enough at two seconds, but already taken: a login can be redeemed once.
  EXPECT_FALSE(take_pending_login(logins, "late", t0 + 10min + 7s));
}

TEST(LoginText, EncodesAndEscapesByteForByte) {
  // Letters, digits and - . _ ~ stay as they are. A blank becomes %20, and é is encoded as its two
  // UTF-8 bytes, C3 and A9.
  EXPECT_EQ(percent_encode("a-Z.0_~ /:?&=é"), "a-Z.0_~%20%2F%3A%3F%26%3D%C3%A9");
  // The apostrophe is escaped as well, so the result also fits inside attributes with single
  // quotes.
  EXPECT_EQ(html_escape(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#x27;Jerry&#x27;&lt;/a&gt;");
  const std::string verifier = random_b64url(48);
  // Base64url without padding turns 3 bytes into 4 characters: 48 give 64 and 24 give 32. For 16
  // bytes the 128 bits need 22 characters, the last one partly filled.
  EXPECT_EQ(verifier.size(), 64u);
  EXPECT_EQ(random_b64url(24).size(), 32u);
  EXPECT_EQ(random_b64url(16).size(), 22u);
  EXPECT_NE(random_b64url(24), random_b64url(24));
  // RFC 7636, appendix B.
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// Logging out while already logged out is not an error: the second call answers, pushes its event
// and writes its record just like the first.
TEST(Logout, TwiceGivesTwoEventsAndTwoRecords) {
  Login l;
  EventStream events(l);
  // The token is placed in the vault and in the running client, the two places a login fills, so
  // the test can see that logout clears both.
  ASSERT_TRUE(vault::store_secret(l.server.dir.path(), "desktop_session_token", "dst_x"));
  cloud_client::set_desktop_session_token(l.server.state.cloud, "dst_x");
  l.server.state.state->with([](state::DesktopState& s) { s.account_email = "ada@example.com"; });
  for (int i = 0; i < 2; ++i) {
    auto res = l.server.request("POST", "/api/auth/logout", l.token_header());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    const auto body = json::parse(res->body);
    EXPECT_TRUE(body.at("account_email").is_null());
    EXPECT_TRUE(body.at("account_name").is_null());
  }
  const std::string changed = frame(R"({"event":"auth_changed","authenticated":false})");
  // Both events may arrive in one read, in which case the second call simply runs out its two
  // seconds. That is why the frames are counted in the joined text and not per read.
  std::string seen = read_until(events.conn, changed);
  seen += read_until(events.conn, changed, 2s);
  std::size_t count = 0;
  for (auto at = seen.find(changed); at != std::string::npos; at = seen.find(changed, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(l.telemetry("logout"), (std::vector<std::string>{"account", "account"}));
  EXPECT_EQ(vault::load_secret(l.server.dir.path(), "desktop_session_token"), std::nullopt);
  EXPECT_EQ(cloud_client::desktop_session_token(l.server.state.cloud), std::nullopt);
  auto refused = l.server.request("POST", "/api/auth/logout");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  // Logout refuses with an empty body, while the start route explains itself in text.
  EXPECT_EQ(refused->body, "");
}

// The name is empty and masked_api_key is absent: the first must not overwrite a known name, and
// the second must reach the UI as null.
constexpr std::string_view kLiveSummary =
    R"({"ok":true,"transport_security":"tls+seal","user":{"sub":"u1","email":"new@example.com","name":"",)"
    R"("account_id":"a1"},"daily_cost_usd":1.25,"crs_requests":7,"crs_tokens":900,"gateway_url":"https://gw.example"})";

// Without a usable token the answer is built from local state. The saved email is enough for
// authenticated to be true, but the UI is told that live usage needs a new login. A token of
// blanks counts as none.
TEST(AccountSummary, AnswersLocallyWithoutATokenAndMakesNoCloudCall) {
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    Login l;
    if (token) {
      ASSERT_TRUE(vault::write_vault_file(l.server.dir.path(), {{"desktop_session_token", *token}}));
    }
    l.server.state.state->with([](state::DesktopState& s) { s.account_email = "saved@example.com"; });
    auto res = l.server.request("GET", "/api/account/summary", l.token_header());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u);
    // Compared as raw text up to the state object, so the order of the leading keys is part of the
    // check.
    EXPECT_TRUE(res->body.starts_with(
        R"({"authenticated":true,"cloud_synced":false,"needs_relogin_for_live_usage":true,)"
        R"("transport_security":"x25519-chacha20poly1305-ed25519-v2","state":{)"))
        << res->body;
    EXPECT_FALSE(json::parse(res->body).contains("summary"));
    EXPECT_FALSE(l.calls_to("/v1/auth/desktop-account"));
  }
}

// The cloud's answer is merged into the local account field by field: the new email replaces the
// old one, while the empty name leaves "Ada" in place.
TEST(AccountSummary, ALiveAnswerUpdatesOnlyWhatItCarries) {
  Login l;
  ASSERT_TRUE(vault::store_secret(l.server.dir.path(), "desktop_session_token", "dst_1"));
  l.server.state.state->with([](state::DesktopState& s) {
    s.account_email = "old@example.com";
    s.account_name = "Ada";
  });
  l.account_answer = test::sealed(200, std::string(kLiveSummary));
  auto res = l.server.request("GET", "/api/account/summary", l.token_header());
  ASSERT_TRUE(res);
  const auto body = json::parse(res->body);
  EXPECT_EQ(body.at("cloud_synced"), true);
  EXPECT_EQ(body.at("needs_relogin_for_live_usage"), false);
  // Taken from the cloud's answer; the local answer reports the sealing scheme instead.
  EXPECT_EQ(body.at("transport_security"), "tls+seal");
  EXPECT_TRUE(res->body.find(R"("summary":{"ok":true,"transport_security":"tls+seal","user":{"sub":"u1",)") !=
              std::string::npos)
      << res->body;
  EXPECT_TRUE(body.at("summary").at("masked_api_key").is_null());
  EXPECT_EQ(body.at("state").at("account_email"), "new@example.com");
  EXPECT_EQ(body.at("state").at("account_name"), "Ada");
  // The request's members in the contract's order, compared as sent.
  std::optional<std::string> sent;
  // Keeps the last opened request to the account route.
  for (const auto& c : l.cloud.calls())
    if (c.path == "/v1/auth/desktop-account" && c.opened) sent = c.opened->plaintext;
  ASSERT_TRUE(sent);
  const std::string nonce = json::parse(*sent).at("client_nonce");
  // Sixteen bytes in lower-case hex, unlike the 22-character nonce of the login exchange.
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
  // The nonce is random, so it is read from the request first and put into the expected text. The
  // rest must match byte for byte.
  EXPECT_EQ(*sent, R"({"desktop_session_token":"dst_1","device_id_hash":")" +
                       l.server.state.cloud.device_id_hash + R"(","client_nonce":")" + nonce + R"("})");
}

// A failing status, an incomplete or invalid body and an unsealed answer must all end in the local
// answer. The first case carries a perfectly good summary, so there the status 401 alone decides.
TEST(AccountSummary, FallsBackToTheLocalAnswerWhenTheCloudFails) {
  std::vector<std::pair<const char*, test::FakeCloud::Answer>> cases = {
      {"401", test::sealed(401, std::string(kLiveSummary))},
      {"503", test::sealed(503, "{}")},
      {"no user", test::sealed(200, R"({"ok":true,"daily_cost_usd":0})")},
      {"negative counter",
       test::sealed(200, R"({"ok":true,"user":{"sub":"","email":"e@example.com","name":"",)"
                         R"("account_id":""},"daily_cost_usd":0,"crs_tokens":-1})")},
  };
  // Built by hand instead of through sealed(), so the body arrives as plain JSON without an
  // envelope.
  test::FakeCloud::Answer plain;
  plain.raw_body = R"({"ok":true})";
  plain.content_type = "application/json";
  cases.emplace_back("not an envelope", plain);
  for (auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    Login l;
    l.account_answer = answer;
    ASSERT_TRUE(vault::store_secret(l.server.dir.path(), "desktop_session_token", "dst_1"));
    l.server.state.state->with([](state::DesktopState& s) { s.account_name = "Ada"; });
    auto res = l.server.request("GET", "/api/account/summary", l.token_header());
    ASSERT_TRUE(res);
    const auto body = json::parse(res->body);
    EXPECT_EQ(body.at("cloud_synced"), false);
    // No email is saved here, so it is the stored token that makes the user count as
    // authenticated.
    EXPECT_EQ(body.at("authenticated"), true);
    EXPECT_FALSE(body.contains("summary"));
    EXPECT_EQ(body.at("state").at("account_name"), "Ada");
    EXPECT_TRUE(body.at("state").at("account_email").is_null());
    EXPECT_TRUE(l.calls_to("/v1/auth/desktop-account"));
    // Even a 401 from the cloud leaves the token in the vault; a failed summary does not log the
    // user out.
    EXPECT_EQ(vault::load_secret(l.server.dir.path(), "desktop_session_token"), "dst_1");
  }
  Login l;
  // The token is valid, but the request names a foreign origin and is refused with 403, so a web
  // page cannot use a token it came to know.
  auto refused =
      l.server.request("GET", "/api/account/summary", "Origin: http://evil.example\r\n" + l.token_header());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, "");
}

}  // namespace
}  // namespace tv4::server
