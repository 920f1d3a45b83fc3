/*
 * Drives the curl transport against a mock server on loopback and checks what is sent, what comes
 * back and when. The helpers turn its callbacks into blocking calls: head_of waits for status and
 * headers, read_of takes one body piece, and read_all repeats that until the end or an error. The
 * tests take the head before they read a body. A wait of more than 30 s comes back as the error
 * "timed out", so the failure tests also check that the error is a different one. The last two
 * tests call the proxy choice and the host conversion directly, without a transfer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "local_gateway/proxy_plan.hpp"
#include "local_gateway/transport.hpp"
#include "mock_upstream.hpp"

namespace tv4::local_gateway {
namespace {

using namespace std::chrono_literals;
using test::MockReply;
using test::MockUpstream;
using test::RecordedRequest;

std::shared_ptr<UpstreamTransport> transport(bool proxy) {
  auto t = make_curl_transport(TransportOptions{proxy, 15});
  EXPECT_TRUE(t.has_value());
  return *t;
}

// The promise hands the result to the waiting thread, whichever thread runs the callback. A failed
// connection arrives the same way, as the error side of the expected value.
std::expected<UpstreamHead, std::string> head_of(UpstreamExchange& ex) {
  std::promise<std::expected<UpstreamHead, std::string>> p;
  ex.async_head([&](auto h) { p.set_value(std::move(h)); });
  auto f = p.get_future();
  if (f.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("timed out"));
  return f.get();
}

BodyPiece read_of(UpstreamExchange& ex) {
  std::promise<BodyPiece> p;
  ex.async_read([&](BodyPiece b) { p.set_value(std::move(b)); });
  auto f = p.get_future();
  // The timeout is shaped as a piece with an error, so read_all stops on it just as on a failed
  // transfer.
  if (f.wait_for(30s) != std::future_status::ready) return BodyPiece{{}, false, "timed out"};
  return f.get();
}

// Each data piece adds one entry to arrivals. Entry i can be compared with the mock's i-th send
// time as long as no chunks are merged or split on the way.
struct Body {
  std::string data;
  std::optional<std::string> error;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
};

Body read_all(UpstreamExchange& ex) {
  Body out;
  while (true) {
    BodyPiece p = read_of(ex);
    // Data gathered before the error stays in the result; the cut stream test relies on that to
    // see the first two events.
    if (p.error) {
      out.error = p.error;
      return out;
    }
    // The end piece is only a marker: neither its data nor its time is recorded.
    if (p.end) return out;
    out.arrivals.push_back(std::chrono::steady_clock::now());
    out.data += p.data;
  }
}

UpstreamCall call_to(const std::string& url, std::string method = "GET", std::string body = "") {
  UpstreamCall c;
  c.method = std::move(method);
  c.url = url;
  c.body = std::move(body);
  return c;
}

TEST(GatewayTransport, SendsTheRequestAsGivenAndRelaysTheAnswerEncoded) {
  MockUpstream mock([](const RecordedRequest&) {
    // The body starts with the two gzip magic bytes but is not valid gzip. A client that decoded
    // it would fail or alter it, so getting the same bytes back shows that the encoding was left
    // alone.
    MockReply r = test::json_reply(201, "\x1f\x8b not really gzip");
    r.headers.emplace_back("Content-Encoding", "gzip");
    r.headers.emplace_back("Set-Cookie", "a=1");
    r.headers.emplace_back("Set-Cookie", "b=2");
    return r;
  });
  auto t = transport(false);
  UpstreamCall c = call_to(mock.base() + "/v1/messages", "POST", R"({"a":1})");
  // libcurl takes a header line with nothing after the colon as an order to drop that header, so
  // an empty value needs its own form to reach the server.
  c.headers = {{"X-Empty", ""}, {"anthropic-version", "2023-06-01"}};
  auto ex = t->start(c);
  auto head = head_of(*ex);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 201);
  EXPECT_THAT(head->headers, ::testing::Contains(std::pair<std::string, std::string>("Content-Encoding", "gzip")));
  int cookies = 0;
  // Both Set-Cookie lines must survive as separate entries; a map keyed by name would leave one.
  for (const auto& f : head->headers) cookies += f.first == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  const Body body = read_all(*ex);
  EXPECT_FALSE(body.error);
  EXPECT_EQ(body.data, "\x1f\x8b not really gzip");

  const auto reqs = mock.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/messages");
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("x-empty"), "");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  // Nothing the caller did not send.
  for (const char* absent : {"accept", "content-type", "expect", "accept-encoding", "authorization"}) {
    // libcurl adds Accept by itself, and a form Content-Type to a POST with a body, so these
    // headers stay away only if the transport suppresses them.
    EXPECT_FALSE(reqs[0].header(absent)) << absent;
  }
}

TEST(GatewayTransport, MethodsAndBodies) {
  MockUpstream mock;
  auto t = transport(false);
  for (const std::string method : {"GET", "DELETE", "PUT", "HEAD"}) {
    auto ex = t->start(call_to(mock.base() + "/x", method, method == "PUT" ? "data" : ""));
    auto head = head_of(*ex);
    ASSERT_TRUE(head.has_value()) << method << ": " << head.error();
    const Body body = read_all(*ex);
    EXPECT_FALSE(body.error) << method;
    // A HEAD answer must end without any data, while the other three methods must bring some.
    EXPECT_EQ(body.data.empty(), method == "HEAD") << method;
  }
  const auto reqs = mock.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Each exchange is read to its end before the next starts, so the requests are recorded in loop
  // order: index 2 is the PUT and index 3 the HEAD.
  EXPECT_EQ(reqs[2].body, "data");
  EXPECT_EQ(reqs[3].method, "HEAD");
}

TEST(GatewayTransport, StreamsEachChunkAsItComes) {
  MockUpstream mock([](const RecordedRequest&) {
    return test::sse_reply({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n", "data: 4\n\n"}, 150ms);
  });
  auto t = transport(false);
  auto ex = t->start(call_to(mock.base() + "/v1/messages", "POST", "{}"));
  ASSERT_TRUE(head_of(*ex).has_value());
  const Body body = read_all(*ex);
  EXPECT_EQ(body.data, "data: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
  const auto sent = mock.chunk_times();
  ASSERT_EQ(sent.size(), 4u);
  // Four arrivals for four chunks show that none were merged, which the pairing by index below
  // needs.
  ASSERT_EQ(body.arrivals.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // Each piece arrives long before the next one is even sent.
    EXPECT_LT(body.arrivals[i] - sent[i], 100ms) << i;
  }
}

TEST(GatewayTransport, CutStreamEndsWithAnError) {
  MockUpstream mock([](const RecordedRequest&) {
    MockReply r = test::sse_reply({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, 0ms);
    // Two of the three events go out before the connection is cut. Both must still be delivered,
    // and the error comes after them.
    r.cut_after = 2;
    return r;
  });
  auto t = transport(false);
  auto ex = t->start(call_to(mock.base() + "/v1/messages", "POST", "{}"));
  ASSERT_TRUE(head_of(*ex).has_value());
  const Body body = read_all(*ex);
  EXPECT_EQ(body.data, "data: 1\n\ndata: 2\n\n");
  ASSERT_TRUE(body.error);
  EXPECT_NE(*body.error, "timed out");
}

TEST(GatewayTransport, RefusedConnectionHasNoHead) {
  std::uint16_t port;
  {
    // This mock only supplies a port number. Once it is destroyed nothing listens there, so the
    // connection below is refused.
    MockUpstream gone;
    port = gone.port();
  }
  auto t = transport(false);
  auto ex = t->start(call_to("http://127.0.0.1:" + std::to_string(port) + "/v1/models"));
  auto head = head_of(*ex);
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error(), "timed out");
}

TEST(GatewayTransport, SlowReaderHoldsBackTheUpstream) {
  MockUpstream mock([](const RecordedRequest&) {
    MockReply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.stream_bytes = 100ull * 1024 * 1024;
    return r;
  });
  auto t = transport(false);
  auto ex = t->start(call_to(mock.base() + "/big"));
  ASSERT_TRUE(head_of(*ex).has_value());
  // Nothing reads the body during this pause. The mock's chunks are counted as 64 KiB each, so the
  // 16 MiB bound allows fewer than 256 of the 1600 chunks that make up 100 MiB.
  std::this_thread::sleep_for(500ms);
  // Socket buffers and one high-water mark at most; not the whole body.
  EXPECT_LT(mock.chunk_times().size() * 64 * 1024, 16u * 1024 * 1024);
  std::uint64_t total = 0;
  std::size_t largest = 0;
  while (true) {
    BodyPiece p = read_of(*ex);
    ASSERT_FALSE(p.error) << *p.error;
    if (p.end) break;
    total += p.data.size();
    largest = std::max(largest, p.data.size());
  }
  // The exact total shows that no bytes were lost or repeated when the held-back transfer resumed.
  EXPECT_EQ(total, 100ull * 1024 * 1024);
  EXPECT_LT(largest, 1024u * 1024);
}

TEST(GatewayTransport, CancelStopsTheTransfer) {
  MockUpstream mock([](const RecordedRequest&) {
    MockReply r;
    r.stream_bytes = 100ull * 1024 * 1024;
    return r;
  });
  auto t = transport(false);
  auto ex = t->start(call_to(mock.base() + "/big"));
  ASSERT_TRUE(head_of(*ex).has_value());
  // Reading one piece first makes sure the cancel hits a transfer that is already running.
  ASSERT_FALSE(read_of(*ex).error);
  ex->cancel();
  ex.reset();
  // The mock's writer fails once the connection is gone; a new exchange still works.
  auto again = t->start(call_to(mock.base() + "/v1/models"));
  ASSERT_TRUE(head_of(*again).has_value());
  EXPECT_FALSE(read_all(*again).error);
}

TEST(GatewayTransport, EnvironmentProxyOnlyForTheProxiedClient) {
  MockUpstream mock;
  test::ForwardProxy proxy(mock.port());
  // curl by itself ignores the uppercase HTTP_PROXY and reads only http_proxy, so with just the
  // uppercase name set the transport has to pass the proxy on explicitly.
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");

  // A remote name reaches the proxy, which hands it to the loopback mock.
  auto proxied = transport(true);
  // Names under .example are reserved and do not resolve, so a 200 here can only have come through
  // the proxy.
  auto ex = proxied->start(call_to("http://models.remote.example/v1/models"));
  auto head = head_of(*ex);
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);
  read_all(*ex);
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://models.remote.example/v1/models"});

  auto direct = transport(false);
  auto ex2 = direct->start(call_to(mock.base() + "/v1/models"));
  ASSERT_TRUE(head_of(*ex2).has_value());
  read_all(*ex2);
  // The count stays at one although HTTP_PROXY is still set: the second client went straight to
  // the mock.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST(GatewayTransport, ProxyChoiceFromTheEnvironment) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:2", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:3", 1);
  ::setenv("no_proxy", "internal.example", 1);
  // The URL's scheme picks the variable, and both lowercase and uppercase names are read.
  EXPECT_EQ(env_proxy_for("https://a.example/").proxy, "http://127.0.0.1:1");
  EXPECT_EQ(env_proxy_for("http://a.example/").proxy, "http://127.0.0.1:2");
  EXPECT_EQ(env_proxy_for("http://a.example/").no_proxy, "internal.example");
  ::unsetenv("HTTP_PROXY");
  // With the variable for http gone, ALL_PROXY is the fallback.
  EXPECT_EQ(env_proxy_for("http://a.example/").proxy, "http://127.0.0.1:3");
  ::unsetenv("ALL_PROXY");
  // https_proxy is still set here but does not apply to an http URL, so the result is empty.
  EXPECT_EQ(env_proxy_for("http://a.example/").proxy, "");
}

TEST(GatewayTransport, AsciiHosts) {
  EXPECT_EQ(ascii_host_url("https://api.example/v1"), "https://api.example/v1");
  // Only the host becomes Punycode; the port, the path and the ü in the query stay as they were.
  EXPECT_EQ(ascii_host_url("https://bücher.example:8443/v1?q=ü"), "https://xn--bcher-kva.example:8443/v1?q=ü");
  EXPECT_EQ(ascii_host_url("http://[::1]:9/x"), "http://[::1]:9/x");
}

}  // namespace
}  // namespace tv4::local_gateway
