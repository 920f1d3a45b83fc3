#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"

namespace tv4::local_gateway {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Gateway;
using testing::kToken;
using testing::request_bytes;

std::string sse_post() {
  return request_bytes("POST", "/v1/messages", {{"x-api-key", kToken}, {"content-type", "application/json"}},
                       R"({"model":"m","max_tokens":4096,"stream":true})");
}

// When each of the markers first shows up on the connection.
std::vector<Clock::time_point> arrivals(test::RawConn& conn, const std::vector<std::string>& markers,
                                        std::string& seen) {
  std::vector<Clock::time_point> out;
  const auto deadline = Clock::now() + 30s;
  while (out.size() < markers.size() && Clock::now() < deadline) {
    seen += conn.read_some(1000ms);
    while (out.size() < markers.size() && seen.find(markers[out.size()]) != std::string::npos) {
      out.push_back(Clock::now());
    }
  }
  return out;
}

TEST(GatewayStream, EachChunkReachesTheCallerAtOnce) {
  const std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", "data: three\n\n",
                                           "data: four\n\n"};
  Gateway gw([&](const test::RecordedRequest&) { return test::sse_reply(events, 200ms); });
  for (bool through_gateway : {false, true}) {
    test::RawConn conn(through_gateway ? gw.port() : gw.mock.port());
    ASSERT_TRUE(conn.send(sse_post()));
    std::string seen;
    const auto got = arrivals(conn, events, seen);
    const auto sent = gw.mock.chunk_times();
    ASSERT_EQ(got.size(), events.size()) << seen;
    ASSERT_EQ(sent.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Far below the 200 ms between events: nothing waits for the next chunk.
      EXPECT_LT(got[i] - sent[i], 80ms) << "event " << i << (through_gateway ? " via gateway" : " direct");
    }
    EXPECT_NE(seen.find("text/event-stream"), std::string::npos);
    for (int i = 0; i < 10 && !seen.ends_with("0\r\n\r\n"); ++i) seen += conn.read_some(500ms);
    EXPECT_TRUE(seen.ends_with("0\r\n\r\n")) << seen;
  }
}

// A fixed-length answer that fits the gateway's queue goes out whole, with its
// length; a longer one is passed on as it comes and still arrives intact.
TEST(GatewayStream, FixedLengthAnswersArriveWhole) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{300 * 1024}}) {
    std::string payload(size, 'x');
    for (std::size_t i = 0; i < size; i += 97) payload[i] = static_cast<char>('a' + i % 26);
    // The body comes well after the head, so the gateway has the head alone first.
    Gateway gw([&](const test::RecordedRequest&) {
      auto r = test::json_reply(200, payload);
      r.delay = 100ms;
      return r;
    });
    auto res = testing::send(gw.port(), "POST", "/v1/messages",
                             {{"x-api-key", kToken}, {"content-type", "application/json"}},
                             R"({"model":"m","max_tokens":4096})");
    ASSERT_TRUE(res) << size;
    EXPECT_EQ(res->status, 200u) << size;
    EXPECT_EQ(res->body, payload) << size;
    if (size <= 64 * 1024) {
      EXPECT_EQ(res->header("Content-Length"), std::to_string(size));
      EXPECT_FALSE(res->header("Transfer-Encoding").has_value());
    }
  }
}

TEST(GatewayStream, CutUpstreamEndsTheCallersBodyWithoutHanging) {
  Gateway gw([](const test::RecordedRequest&) {
    auto r = test::sse_reply({"data: one\n\n", "data: two\n\n", "data: three\n\n"}, 20ms);
    r.cut_after = 2;
    return r;
  });
  test::RawConn conn(gw.port());
  ASSERT_TRUE(conn.send(sse_post()));
  const auto start = Clock::now();
  std::string seen;
  for (std::string more = conn.read_some(5000ms); !more.empty(); more = conn.read_some(2000ms)) seen += more;
  EXPECT_TRUE(conn.wait_closed(5000ms));
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_NE(seen.find("data: two"), std::string::npos);
  EXPECT_EQ(seen.find("data: three"), std::string::npos);
  // No last chunk: the caller can tell the answer is incomplete.
  EXPECT_FALSE(seen.ends_with("0\r\n\r\n")) << seen;
}

TEST(GatewayStream, HundredMegabytesPassWithTheCallersPace) {
  constexpr std::uint64_t kTotal = 100ull * 1024 * 1024;
  Gateway gw([](const test::RecordedRequest&) {
    test::MockReply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.stream_bytes = kTotal;
    return r;
  });
  test::RawConn conn(gw.port());
  ASSERT_TRUE(conn.send(request_bytes("GET", "/v1/models", {{"x-api-key", kToken}}, "")));
  std::uint64_t received = 0;
  std::string tail;
  const auto count = [&](const std::string& more) {
    received += more.size();
    tail = (tail + more).substr(tail.size() + more.size() > 16 ? tail.size() + more.size() - 16 : 0);
  };
  count(conn.read_some(5000ms));
  ASSERT_GT(received, 0u);

  // The caller stops reading: the upstream is held back after a bounded
  // amount (socket buffers and one queue), not the whole answer.
  std::this_thread::sleep_for(1500ms);
  const std::uint64_t sent_while_stalled = gw.mock.chunk_times().size() * 64 * 1024;
  EXPECT_LT(sent_while_stalled, 24u * 1024 * 1024);

  const auto deadline = Clock::now() + 120s;
  while (Clock::now() < deadline) {
    std::string more = conn.read_some(2000ms);
    if (more.empty()) break;
    count(more);
  }
  // Every byte plus the chunk framing, and the last chunk at the end.
  EXPECT_GT(received, kTotal);
  EXPECT_LT(received, kTotal + kTotal / 50);
  EXPECT_TRUE(tail.ends_with("0\r\n\r\n"));
}

TEST(GatewayStream, CallerLeavingStopsTheUpstream) {
  Gateway gw([](const test::RecordedRequest&) {
    test::MockReply r;
    r.stream_bytes = 1ull << 40;  // never ends by itself
    return r;
  });
  {
    test::RawConn conn(gw.port());
    ASSERT_TRUE(conn.send(request_bytes("GET", "/v1/models", {{"x-api-key", kToken}}, "")));
    ASSERT_FALSE(conn.read_some(5000ms).empty());
  }
  std::size_t before = 0, after = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    before = after;
    after = gw.mock.chunk_times().size();
    if (i > 5 && before == after) break;
  }
  EXPECT_EQ(before, after) << "the upstream kept sending after the caller left";
}

TEST(GatewayStream, EnvironmentProxyForRemoteUpstreamsOnly) {
  test::MockUpstream upstream;
  test::ForwardProxy proxy(upstream.port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // The clients read the environment when the gateway starts.
  Gateway gw;

  // A remote host name: the proxy gets it and hands it to the loopback mock.
  GatewayUpstream remote = gw.upstream;
  remote.anthropic_base = "http://models.remote.example/anthropic";
  {
    std::lock_guard lock(gw.state().upstream_mutex);
    gw.state().upstream_state.active_upstream = remote;
  }
  auto res = testing::send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://models.remote.example/anthropic/v1/messages"});
  ASSERT_EQ(upstream.requests().size(), 1u);

  // A loopback upstream is called directly even with the proxy set.
  {
    std::lock_guard lock(gw.state().upstream_mutex);
    gw.state().upstream_state.active_upstream = gw.upstream;
  }
  res = testing::send(gw.port(), "POST", "/v1/messages", {{"x-api-key", kToken}}, "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(proxy.targets().size(), 1u);
  EXPECT_EQ(gw.mock.requests().size(), 1u);

  // Also when the decoded rest of a Gemini path holds bytes a URL path may
  // not carry as they are.
  res = testing::send(gw.port(), "GET", "/gemini/models/a%7Bb%7D%22%5E%7C%5B%5D");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(proxy.targets().size(), 1u);
  ASSERT_EQ(gw.mock.requests().size(), 2u);
  EXPECT_EQ(gw.mock.requests().back().target, "/gem/models/a%7Bb%7D%22%5E%7C%5B%5D");
}

}  // namespace
}  // namespace tv4::local_gateway
