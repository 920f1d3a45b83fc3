/*
 * Covers the two gates in front of the local server: the Host guard, which runs as a router layer,
 * and check_local_request, which judges Origin and token. The guard is tested with hand-written
 * requests through raw_exchange, because the cases need missing, foreign or malformed Host values.
 * check_local_request is called directly with a header set. The last test puts the guard on a
 * small router of its own to see which responses get the anti-framing headers.
 */
#include "server/guard.hpp"

#include <gtest/gtest.h>

#include "desktop_server.hpp"
#include "server/replies.hpp"

namespace tv4::server {
namespace {

using test::raw_exchange;

TEST(HostGuard, AcceptsOnlyThisServerOnLoopback) {
  test::DesktopServer s;
  const std::string p = std::to_string(s.port());
  struct Case {
    std::string request;
    unsigned status;
  };
  auto get = [](const std::string& host) { return "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"; };
  // A Host passes if it is a loopback name in any case plus exactly this port. The port is
  // compared as text: with port 15791, "localhost:015791" is refused although the number is the
  // same. A missing port is refused too. HTTP/1.0 may omit Host, but a host in an absolute target
  // is still checked.
  const std::vector<Case> cases = {
      {get("127.0.0.1:" + p), 200},
      {get("LOCALHOST:" + p), 200},
      {get("localhost:" + p), 200},
      {get("[::1]:" + p), 200},
      {get("evil.example:" + p), 421},
      {get("127.0.0.1"), 421},
      {get("[::1]"), 421},
      {get("localhost:0" + p), 421},
      {get("127.0.0.2:" + p), 421},
      {get("127.0.0.1:" + std::to_string(s.port() + 1)), 421},
      {get("l\xc3\xb6"
           "calhost:" +
           p),
       421},
      {get("127.0.0.1:" + p + "\x01"), 400},  // a control byte is refused by the parser already
      {"GET /healthz HTTP/1.0\r\n\r\n", 200},
      {"GET http://127.0.0.1:" + p + "/healthz HTTP/1.0\r\n\r\n", 200},
      {"GET http://evil.example:" + p + "/healthz HTTP/1.0\r\n\r\n", 421},
      // The guard comes before the method check and the body limit.
      {"POST /api/state HTTP/1.1\r\nHost: evil.example:" + p + "\r\nContent-Length: 0\r\n\r\n", 421},
      {"POST /api/first-run HTTP/1.1\r\nHost: evil.example:" + p + "\r\nContent-Length: 3000000\r\n\r\n",
       421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto res = raw_exchange(s.port(), c.request);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // Only the 421 replies come from the guard; the 400 is the parser's and has other text.
    if (c.status != 200 && c.status != 400) {
      EXPECT_EQ(res->body, "unexpected Host");
      EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// A result of 0 lets the request through, any other value is the HTTP status to answer with. A
// foreign Origin without a token gives 403, not 401, which fixes the order of the two checks.
TEST(LocalRequest, ChecksOriginBeforeTheToken) {
  const std::string token = "tv4_ui_0123456789abcdef0123456789abcdef";
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> token;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, token, 0},
      {"http://127.0.0.1:15791", token, 0},
      {"http://localhost:1", token, 0},
      {"http://localhost", token, 0},
      {"", token, 0},
      {"http://\xc3\xa9", token, 0},  // not visible ASCII: as if absent
      {"http://evil.example", token, 403},
      {"https://localhost:15791", token, 403},
      {"http://127.0.0.1.evil.example", token, 403},
      {"http://[::1]:15791", token, 403},
      {"null", token, 403},
      {"http://evil.example", std::nullopt, 403},
      {std::nullopt, std::nullopt, 401},
      {std::nullopt, token + "0", 401},
      {std::nullopt, token.substr(0, token.size() - 1), 401},
      {std::nullopt, "TV4_UI_0123456789ABCDEF0123456789ABCDEF", 401},
  };
  for (const auto& c : cases) {
    http::Headers h;
    // Added only when set, so that nullopt means no header at all, unlike the row with an empty
    // Origin.
    if (c.origin) h.add("Origin", *c.origin);
    if (c.token) h.add("X-Tolvane-Token", *c.token);
    EXPECT_EQ(check_local_request(h, token), c.status)
        << c.origin.value_or("-") << " " << c.token.value_or("-");
  }
}

TEST(HostGuard, AddsAntiFramingHeadersToHtmlOnly) {
  http::Runtime rt({1, 1});
  auto srv = http::Server::bind(rt).value();
  app_state::AppState state;
  // The port is chosen by bind, and the guard compares Host with ui_port, so it must be stored
  // before the first request.
  state.ui_port = srv->port();
  http::Router guarded;
  guarded.route_sync("GET", "/page", [](http::Request) {
    // The leading blank and mixed case must not hide that this is HTML, and the handler's own
    // SAMEORIGIN must be overridden by DENY.
    auto res = http::Response::with_type(200, " Text/HTML; charset=utf-8", "<p>x</p>");
    res.headers.set("X-Frame-Options", "SAMEORIGIN");
    return res;
  });
  guarded.route_sync("GET", "/data", [](http::Request) { return json_reply_body({{"a", 1}}); });
  guarded.layer(guard_request(state));
  srv->start(std::move(guarded));
  auto host = "Host: 127.0.0.1:" + std::to_string(srv->port()) + "\r\n\r\n";
  auto page = raw_exchange(srv->port(), "GET /page HTTP/1.1\r\n" + host);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->header("Content-Security-Policy"),
            "frame-ancestors 'none'; script-src 'self'; style-src 'self'");
  EXPECT_EQ(page->header("X-Frame-Options"), "DENY");
  auto data = raw_exchange(srv->port(), "GET /data HTTP/1.1\r\n" + host);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->header("Content-Security-Policy"));
  EXPECT_FALSE(data->header("X-Frame-Options"));
  auto refused = raw_exchange(srv->port(), "GET /page HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->header("X-Frame-Options"));
  // The guard was built from state, which is declared after srv and would be destroyed first, so
  // the server is dropped while state still exists.
  srv.reset();
}

}  // namespace
}  // namespace tv4::server
