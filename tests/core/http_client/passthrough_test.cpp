// The gateway's shape of use: an engine handler relays an upstream answer
// through the client, chunk by chunk, with back-pressure.
#include <gtest/gtest.h>

#include <thread>

#include "core/http/test_server.hpp"
#include "http_client/client.hpp"
#include "support/raw_http.hpp"

namespace tv4::http_client {
namespace {

using namespace std::chrono_literals;
using http::Response;
using http::Task;

Task<void> produce(http::BodySender tx, int count, std::size_t size, std::chrono::milliseconds gap) {
  for (int i = 0; i < count; ++i) {
    std::string chunk = "[" + std::to_string(i) + "]";
    chunk.resize(std::max(size, chunk.size()), static_cast<char>('a' + i % 26));
    if (!tx.send(std::move(chunk))) co_return;
    co_await http::sleep_for(gap);
  }
}

Task<Response> upstream_stream(int count, std::size_t size, std::chrono::milliseconds gap) {
  auto [tx, rx] = http::body_channel();
  http::spawn(produce(std::move(tx), count, size, gap));
  auto res = Response::streamed(200, "text/event-stream", std::move(rx));
  res.headers.add("X-Upstream", "1");
  co_return res;
}

struct Relay {
  std::mutex mutex;
  std::optional<ResponseHead> head;
  std::optional<ClientError> error;
  bool done = false;
  std::shared_ptr<http::Signal> signal = http::Signal::make();
  std::weak_ptr<Transfer> transfer;
};

Task<Response> relay(const Client* client, std::string url, std::size_t capacity, http::Request) {
  auto [tx, rx] = http::body_channel(capacity);
  auto st = std::make_shared<Relay>();
  StreamHandlers h;
  h.on_head = [st](const ResponseHead& head) {
    {
      std::lock_guard lock(st->mutex);
      st->head = head;
    }
    st->signal->notify();
  };
  h.on_data = [st, tx](std::string_view data) {
    if (!tx.has_room()) {
      tx.on_room([st] {
        if (auto t = st->transfer.lock()) t->resume();
      });
      return false;
    }
    if (!tx.send(std::string(data))) {
      if (auto t = st->transfer.lock()) t->cancel();  // the caller went away
    }
    return true;
  };
  h.on_done = [st](std::optional<ClientError> e) {
    {
      std::lock_guard lock(st->mutex);
      st->error = std::move(e);
      st->done = true;
    }
    st->signal->notify();
  };
  auto transfer = client->start({.url = url}, std::move(h));
  st->transfer = transfer;
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      if (st->head || st->done) break;
    }
    co_await st->signal->wait_for(1s);
  }
  std::lock_guard lock(st->mutex);
  if (!st->head) co_return Response::text(502, "upstream failed");
  Response res;
  res.status = st->head->status;
  for (const auto& hd : st->head->headers)
    if (!http::iequals(hd.name, "Transfer-Encoding") && !http::iequals(hd.name, "Content-Length") &&
        !http::iequals(hd.name, "Connection"))
      res.headers.add(hd.name, hd.value);
  res.stream.emplace(std::move(rx));
  co_return res;
}

struct Pair {
  Pair(std::size_t capacity, int count, std::size_t size, std::chrono::milliseconds gap)
      : upstream(routes(count, size, gap)), client(make_client()) {
    std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/up";
    http::Router r;
    r.route("GET", "/relay", [this, url, capacity](http::Request req) {
      return relay(&client, url, capacity, std::move(req));
    });
    front.emplace(std::move(r));
  }
  static http::Router routes(int count, std::size_t size, std::chrono::milliseconds gap) {
    http::Router r;
    r.route("GET", "/up", [=](http::Request) { return upstream_stream(count, size, gap); });
    return r;
  }
  static Client make_client() {
    ClientOptions o;
    o.proxy = ProxyMode::None;
    return Client::build(o).value();
  }
  test::TestServer upstream;
  Client client;
  std::optional<test::TestServer> front;
};

TEST(PassThrough, RelaysChunksAsTheyArrive) {
  Pair p(64 * 1024, 3, 0, 250ms);
  test::RawConn c(p.front->port());
  ASSERT_TRUE(c.send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::chrono::steady_clock::time_point> seen;
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (all.find("0\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto bytes = c.read_some(1s);
    if (bytes.find('[') != std::string::npos) seen.push_back(std::chrono::steady_clock::now());
    all += bytes;
  }
  EXPECT_NE(all.find("X-Upstream: 1"), std::string::npos) << all;
  for (const char* part : {"[0]", "[1]", "[2]"}) EXPECT_NE(all.find(part), std::string::npos);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_GE(seen[2] - seen[0], 350ms);
}

TEST(PassThrough, ASmallChannelPausesTheUpstreamAndLosesNothing) {
  Pair p(16 * 1024, 64, 32 * 1024, 0ms);  // 2 MiB through a 16 KiB window
  test::RawConn c(p.front->port());
  ASSERT_TRUE(c.send("GET /relay HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.read_response(30s);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  ASSERT_EQ(res->body.size(), 64u * 32 * 1024);
  for (int i = 0; i < 64; ++i) {
    std::string tag = "[" + std::to_string(i) + "]";
    EXPECT_EQ(res->body.compare(static_cast<std::size_t>(i) * 32 * 1024, tag.size(), tag), 0) << i;
  }
}

}  // namespace
}  // namespace tv4::http_client
