/*
 * Runs the gateway end to end over loopback sockets and checks it from both sides: the status,
 * fields and body the client gets, and the requests the mock upstream recorded. The tests cover
 * routing, the order of refusals, the swap of the local token for the upstream key, tier routing,
 * cost counting, upstream changes, start errors and restarts. Most build a Gateway, send requests
 * and then read gw.mock.requests(); where the upstream itself is altered, the test writes the
 * gateway's shared state between requests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "gateway_fixture.hpp"
#include "local_gateway/token.hpp"
#include "support/temp_dir.hpp"

namespace tv4::local_gateway {
namespace {

using namespace std::chrono_literals;
using testing::Gateway;
using testing::kToken;
using testing::send;

TEST(Gateway, RoutesReachTheirUpstreamPaths) {
  struct Case {
    std::string method;
    std::string target;
    std::string upstream_method;
    std::string upstream_target;
  };
  // The upstream targets carry no query: ?beta=true and ?alt=sse&key=x are both gone. Percent
  // escapes stay as sent, so a%20b%3Fc is not decoded, and a HEAD reaches the upstream as a GET.
  // The mock's Gemini base ends in a slash, yet /gemini arrives as /gem and longer paths get a
  // single slash.
  const Case cases[] = {
      {"POST", "/v1/messages", "POST", "/anthropic/v1/messages"},
      {"POST", "/anthropic/v1/messages", "POST", "/anthropic/v1/messages"},
      {"POST", "/anthropic/messages", "POST", "/anthropic/v1/messages"},
      {"POST", "/api/v1/messages?beta=true", "POST", "/anthropic/v1/messages"},
      {"GET", "/anthropic/v1/models", "GET", "/anthropic/v1/models"},
      {"POST", "/v1/responses", "POST", "/openai/v1/responses"},
      {"POST", "/v1/chat/completions", "POST", "/openai/v1/chat/completions"},
      {"POST", "/v1/embeddings", "POST", "/openai/v1/embeddings"},
      {"POST", "/v1/rerank", "POST", "/openai/v1/rerank"},
      {"POST", "/openai/v1/responses", "POST", "/openai/v1/responses"},
      {"POST", "/openai/responses", "POST", "/openai/v1/responses"},
      {"POST", "/openai/v1/chat/completions", "POST", "/openai/v1/chat/completions"},
      {"POST", "/openai/chat/completions", "POST", "/openai/v1/chat/completions"},
      {"POST", "/openai/v1/embeddings", "POST", "/openai/v1/embeddings"},
      {"POST", "/openai/embeddings", "POST", "/openai/v1/embeddings"},
      {"POST", "/openai/v1/rerank", "POST", "/openai/v1/rerank"},
      {"POST", "/openai/rerank", "POST", "/openai/v1/rerank"},
      {"GET", "/v1/models", "GET", "/openai/v1/models"},
      {"GET", "/openai/v1/models", "GET", "/openai/v1/models"},
      {"HEAD", "/v1/models", "GET", "/openai/v1/models"},
      {"GET", "/gemini", "GET", "/gem"},
      {"POST", "/gemini/v1beta/models/g:streamGenerateContent?alt=sse&key=x", "POST",
       "/gem/v1beta/models/g:streamGenerateContent"},
      {"DELETE", "/gemini/v1beta/cachedContents/c1", "DELETE", "/gem/v1beta/cachedContents/c1"},
      {"PUT", "/gemini/files/f", "PUT", "/gem/files/f"},
      {"GET", "/gemini/a%20b%3Fc", "GET", "/gem/a%20b%3Fc"},
  };
  Gateway gw;
  for (const auto& c : cases) {
    // The mock keeps its records for the whole loop, so the count before the request is what shows
    // that this case caused exactly one upstream call.
    const auto before = gw.mock.requests().size();
    auto res = send(gw.port(), c.method, c.target, {{"x-api-key", kToken}}, c.method == "POST" ? "{}" : "");
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->status, 200u) << c.method << " " << c.target;
    if (c.method == "HEAD") {
      EXPECT_EQ(res->body, "");
    }
    const auto reqs = gw.mock.requests();
    // Must stop the test on a mismatch: back() on an empty list would be undefined.
    ASSERT_EQ(reqs.size(), before + 1) << c.target;
    EXPECT_EQ(reqs.back().method, c.upstream_method) << c.target;
    EXPECT_EQ(reqs.back().target, c.upstream_target) << c.target;
  }
}

TEST(Gateway, FrameworkRefusalsComeBeforeTheToken) {
  Gateway gw;
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
  };
  // These go out with no token at all. A 404 or 405 instead of a 401 shows that the route and
  // method are matched before the token is looked at.
  const Case cases[] = {{"POST", "/v1/models", 405},
                        {"GET", "/v1/messages", 405},
                        {"GET", "/v2/messages", 404},
                        {"GET", "/", 404}};
  for (const auto& c : cases) {
    auto res = send(gw.port(), c.method, c.target, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res->body, "");
    }
  }
  {
    // Refused from the head alone: the body is not even read.
    test::RawConn conn(gw.port());
    // States 33 MiB but sends only 1024 bytes and keeps the connection open. A gateway that waited
    // for the rest would send nothing within the 10 seconds.
    ASSERT_TRUE(conn.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(33u * 1024 * 1024) + "\r\n\r\n" + std::string(1024, 'x')));
    auto res = conn.read_response(10s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413u);
  }
  // Exactly the limit is read and then refused for the missing token.
  auto res = send(gw.port(), "POST", "/v1/messages", {}, std::string(kBodyLimit, 'x'));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401u);
  // Covers the whole test: neither the unknown routes, the oversized body nor the missing token
  // led to an upstream call.
  EXPECT_TRUE(gw.mock.requests().empty());
}

TEST(Gateway, HealthzNeedsNoToken) {
  Gateway gw;
  auto res = send(gw.port(), "GET", "/healthz", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("content-type"), "application/json");
  // Compared as text, so the key order and the lack of spaces are part of what is checked.
  EXPECT_EQ(res->body, R"({"status":"ok","daily_spent_micro":0,"health_warnings":[]})");
  res = send(gw.port(), "HEAD", "/healthz", {});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "");
}

TEST(Gateway, TokenStaysHereAndTheUpstreamKeyGoesThere) {
  Gateway gw;
  // The scheme word is not matched in just any case: BEARER is refused here, while Bearer and
  // bearer pass below.
  auto refused = send(gw.port(), "POST", "/v1/messages", {{"authorization", "BEARER " + kToken}}, "{}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(
      refused->body,
      R"({"error":"unauthorized_local_gateway","message":"Missing or invalid tv4_loc_ local gateway token."})");
  EXPECT_TRUE(gw.mock.requests().empty());

  // A wrong x-api-key does not spoil the request when the Authorization field holds the right
  // token, and the two spaces after Bearer are accepted.
  auto ok = send(gw.port(), "POST", "/v1/messages",
                 {{"x-api-key", "tv4_loc_wrong"},
                  {"Authorization", "Bearer  " + kToken},
                  {"Accept-Encoding", "gzip"},
                  {"anthropic-beta", "b1"},
                  {"anthropic-beta", "b2"}},
                 R"({"model":"m","max_tokens":4096})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);
  auto chat = send(gw.port(), "POST", "/v1/chat/completions", {{"authorization", "bearer " + kToken}}, "{}");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200u);

  const auto reqs = gw.mock.requests();
  // The refused request is not among these: index 0 is the messages call and index 1 the chat
  // call.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    // The local token must not leak upstream in any field, which includes the wrong one sent in
    // x-api-key.
    for (const auto& [name, value] : r.headers) {
      EXPECT_EQ(value.find("tv4_loc_"), std::string::npos) << name;
      EXPECT_NE(name, "accept-encoding");
    }
  }
  // The messages route passes the upstream key in both fields, the chat route below only as a
  // bearer token.
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-upstream");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-upstream");
  std::vector<std::string> betas;
  for (const auto& [n, v] : reqs[0].headers) {
    if (n == "anthropic-beta") betas.push_back(v);
  }
  // A repeated field stays two fields in the order sent; it is neither merged nor cut to one.
  EXPECT_EQ(betas, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_FALSE(reqs[1].header("x-api-key"));
  // Nothing the caller did not send is added on the way.
  for (const char* absent : {"content-type", "accept", "expect"})
    EXPECT_FALSE(reqs[1].header(absent)) << absent;
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-upstream");
}

TEST(Gateway, EmptyKeySendsNoCredential) {
  Gateway gw;
  set_custom_upstream(gw.state(), std::nullopt);
  GatewayUpstream up = gw.upstream;
  up.key = "";
  {
    // The gateway reads this state while serving on the runtime's threads, so a test changes it
    // under the same mutex.
    std::lock_guard lock(gw.state().upstream_mutex);
    gw.state().upstream_state.active_upstream = up;
  }
  ASSERT_TRUE(send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}}, "{}"));
  const auto reqs = gw.mock.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // With an empty key both fields are left out, rather than sent with an empty value or with the
  // caller's token.
  EXPECT_FALSE(reqs[0].header("x-api-key"));
  EXPECT_FALSE(reqs[0].header("authorization"));
}

TEST(Gateway, RoutedTierHeaderBothWaysWhateverTheStatus) {
  Gateway gw([](const test::RecordedRequest&) { return test::json_reply(429, R"({"error":"slow down"})"); });
  auto res =
      send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}}, R"({"model":"big","max_tokens":64})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429u);
  EXPECT_EQ(res->body, R"({"error":"slow down"})");
  EXPECT_EQ(res->header("x-tv4-routed-tier"), "fast");
  const auto reqs = gw.mock.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("x-tv4-routed-tier"), "fast");
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["model"], "claude-haiku-4-5");
  // The 429 adds nothing to the day's cost. A 200 without a cost field would add 10,000, as the
  // healthz test below shows.
  EXPECT_EQ(gw.state().daily_spent_micro.load(), 0u);

  // A JSON array forced to the fast tier stays as it is, and no side says so.
  res = send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}, {"x-tv4-tier", "FAST"}}, "[1]");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->header("x-tv4-routed-tier"));
  EXPECT_EQ(gw.mock.requests().back().body, "[1]");
  EXPECT_FALSE(gw.mock.requests().back().header("x-tv4-routed-tier"));
}

TEST(Gateway, CostAndWarningsShowInHealthz) {
  // The mock turns the caller's x-test-cost into the reply's x-tv4-cost-micro, so each request can
  // choose the cost its upstream reports. Without that field the reply states no cost.
  Gateway gw([](const test::RecordedRequest& r) {
    auto reply = test::json_reply(200, "{}");
    if (auto cost = r.header("x-test-cost")) reply.headers.emplace_back("x-tv4-cost-micro", *cost);
    return reply;
  });
  ASSERT_TRUE(send(gw.port(), "POST", "/v1/chat/completions", {{"x-api-key", kToken}}, "{}"));
  auto res =
      send(gw.port(), "POST", "/v1/chat/completions", {{"x-api-key", kToken}, {"x-test-cost", "2500"}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("x-tv4-cost-micro"), "2500");
  ASSERT_TRUE(
      send(gw.port(), "POST", "/v1/chat/completions", {{"x-api-key", kToken}, {"x-test-cost", "0"}}, "{}"));
  ASSERT_TRUE(
      send(gw.port(), "POST", "/v1/chat/completions", {{"x-api-key", kToken}, {"x-test-cost", "-3"}}, "{}"));
  // The body is 3,500,001 blanks. It is not JSON, yet it is forwarded, answered with a warning and
  // charged like the others.
  res = send(gw.port(), "POST", "/v1/chat/completions", {{"x-api-key", kToken}}, std::string(3'500'001, ' '));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("x-tv4-warning"), "context_bloat");

  res = send(gw.port(), "GET", "/healthz", {});
  ASSERT_TRUE(res);
  const auto j = nlohmann::json::parse(res->body);
  // One term per request, in order: no cost stated counts 10,000, then 2500 and 0 as stated, then
  // 10,000 because -3 is not accepted as a cost, then 10,000 for the large body. The sum is
  // 32,500.
  EXPECT_EQ(j["daily_spent_micro"], 10'000 + 2500 + 0 + 10'000 + 10'000);
  ASSERT_EQ(j["health_warnings"].size(), 1u);
  EXPECT_EQ(j["health_warnings"][0]["payload_bytes"], 3'500'001);
}

TEST(Gateway, GeminiWithoutBaseIs501) {
  Gateway gw;
  GatewayUpstream up = gw.upstream;
  // A base made of blanks counts as no base at all, although the optional holds a value.
  up.gemini_base = "   ";
  {
    std::lock_guard lock(gw.state().upstream_mutex);
    gw.state().upstream_state.active_upstream = up;
  }
  auto res = send(gw.port(), "GET", "/gemini/v1/models");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 501u);
  EXPECT_EQ(nlohmann::json::parse(res->body)["error"], "gemini_upstream_not_configured");
}

TEST(Gateway, UnreachableUpstreamIs502) {
  Gateway gw;
  // Closes the listening socket but keeps the gateway's upstream URL, so the next connection
  // attempt is turned down by the system.
  gw.mock.stop();
  auto res = send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502u);
  const auto j = nlohmann::json::parse(res->body);
  EXPECT_EQ(j["error"], "upstream_gateway_error");
  // Only the start is fixed, as the rest depends on the network error. The leading :: is needed
  // because plain testing would find the fixture's namespace here.
  EXPECT_THAT(j["message"].get<std::string>(), ::testing::StartsWith("Failed to reach upstream provider: "));
}

TEST(Gateway, UpstreamChangesAffectTheNextRequest) {
  Gateway gw;
  test::MockUpstream mine;
  // No restart follows: the running gateway has to pick up the new upstream from its state on the
  // next request.
  set_custom_upstream(gw.state(), GatewayUpstream{"Custom BYOK", mine.base() + "/byok",
                                                  mine.base() + "/byok/v1", "sk-mine", std::nullopt, false});
  ASSERT_TRUE(send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}, {"x-tv4-tier", "fast"}}, "{}"));
  ASSERT_EQ(mine.requests().size(), 1u);
  // requests() returns a copy, so it is kept in a variable; a reference into the temporary would
  // dangle.
  const auto mine_requests = mine.requests();
  const auto& r = mine_requests[0];
  EXPECT_EQ(r.target, "/byok/v1/messages");
  EXPECT_EQ(r.header("x-api-key"), "sk-mine");
  // An external relay hears nothing of the x-tv4- fields and is not counted.
  EXPECT_FALSE(r.header("x-tv4-tier"));
  EXPECT_FALSE(r.header("x-tv4-routed-tier"));
  EXPECT_EQ(gw.state().daily_spent_micro.load(), 0u);

  set_custom_upstream(gw.state(), std::nullopt);
  // Clearing the custom upstream goes back to the built-in default, not to the mock that the
  // fixture passed in at start.
  EXPECT_EQ(gw.state().active_upstream(), default_upstream());
}

TEST(Gateway, StartErrors) {
  http::Runtime runtime;
  LocalGatewayConfig config;
  // Close to the right prefix but without its c, so a looser check would let it through.
  config.local_token = "tv4_lo_x";
  config.port = 0;
  auto bad = start(runtime, config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid local token: must start with 'tv4_loc_'");

  // A port someone else holds.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the system picks a free one; getsockname below reads which, and the
  // gateway is then asked for that same port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  config.local_token = kToken;
  config.port = ntohs(addr.sin_port);
  // The socket is closed only after this call, so the port is still held while the gateway tries
  // to bind it.
  auto taken = start(runtime, config);
  ::close(fd);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "io error: Address already in use");
  EXPECT_EQ(bind_warning_line(config.port, taken.error()),
            "[Tolvane] warning: unable to bind local smart gateway on 127.0.0.1:" +
                std::to_string(config.port) + " (io error: Address already in use); continuing UI startup");
}

TEST(Gateway, StoppedGatewayRefusesConnections) {
  auto gw = std::make_unique<Gateway>();
  // Read before the reset, since port() goes through the handle.
  const auto port = gw->port();
  gw->handle.reset();
  test::RawConn conn(port);
  EXPECT_FALSE(conn.ok());
}

// The token a tool was configured with keeps working after a restart.
class FileSlot : public TokenSlot {
 public:
  explicit FileSlot(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::string> load() override {
    // No file means that no token has been stored yet, which is how a first run looks.
    if (!std::filesystem::exists(path_)) return std::nullopt;
    return test::read_file(path_);
  }
  std::expected<void, std::string> store(std::string_view token) override {
    test::write_file(path_, token);
    return {};
  }

 private:
  std::filesystem::path path_;
};

TEST(Gateway, TokenSurvivesARestart) {
  test::TempDir dir;
  FileSlot slot(dir / "slot");
  // The slot is empty on this first call. The second call can report reused only if this one
  // stored its token.
  const RunToken first = resolve_run_token(slot);
  Gateway gw(test::model_api_reply, first.token);
  auto res = send(gw.port(), "POST", "/v1/messages", {{"x-api-key", first.token}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);

  const RunToken second = resolve_run_token(slot);
  EXPECT_TRUE(second.reused);
  // Starts with the second token while the request below still uses the first, so a 200 means the
  // two are equal.
  gw.restart(second.token);
  res = send(gw.port(), "POST", "/v1/messages", {{"x-api-key", first.token}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
}

}  // namespace
}  // namespace tv4::local_gateway
