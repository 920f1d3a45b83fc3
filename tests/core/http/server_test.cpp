/*
 * Starts a real server on a loopback port for nearly every test and talks to it in raw bytes, so
 * framing, closing and timing are seen as a client sees them. A test builds a Router, moves it
 * into a TestServer, and then opens connections or makes single exchanges. Handlers run on the
 * server's threads and report back through atomics, promises or shared body sources, which the
 * test thread polls up to a deadline so that a failure ends instead of hanging. State that a
 * handler reaches by reference or plain pointer is declared before the server, so that it is
 * destroyed after it.
 */
#include "http/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <ranges>
#include <set>
#include <thread>

#include "support/raw_http.hpp"
#include "test_server.hpp"

namespace tv4::http {
namespace {

using namespace std::chrono_literals;
using test::raw_exchange;
using test::RawConn;

// Names the body's size instead of returning the body, so a short answer such as "POST /in 1024"
// proves that the handler got all of it.
Task<Response> echo(Request req) {
  auto r = Response::text(200, req.method + " " + req.path + " " + std::to_string(req.body.size()));
  co_return r;
}

TEST(Server, AnswersHeadLikeGetWithoutBodyAndKeepsConnectionsAlive) {
  Router r;
  r.route("GET", "/healthz", [](Request) { return ready(Response::text(200, "{\"status\":\"ok\"}")); });
  test::TestServer s(std::move(r));

  RawConn c(s.port());
  // Both requests go out in one write, so the server must keep the bytes behind the first one and
  // answer in order.
  ASSERT_TRUE(c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nHEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto get = c.read_response(5s);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(get->body, "{\"status\":\"ok\"}");
  // The flag tells the reader to expect no body although the head names a length. That length is
  // still the 15 bytes a GET would have returned.
  auto head = c.read_response(5s, true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("Content-Length"), "15");
  // Nothing follows the HEAD answer's head: a body would show up as bytes here.
  EXPECT_EQ(c.read_some(300ms), "");

  // HTTP/1.0 without keep-alive is closed after its answer.
  RawConn old(s.port());
  ASSERT_TRUE(old.send("GET /healthz HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.read_response(5s));
  EXPECT_TRUE(old.wait_closed(5s));
}

TEST(Server, RefusesOversizeBodiesBeforeTheHandlerRuns) {
  // Static, so the handler can count without capturing anything. It is set to zero again below
  // because it would keep its value if the test ran twice in one process.
  static std::atomic<int> calls{0};
  calls = 0;
  Router r;
  r.route("POST", "/in", [](Request req) {
    ++calls;
    return echo(std::move(req));
  });
  // The first function of a layer sees the request before the handler does: a Response ends the
  // matter there, and nullopt lets the request go on. The second function is left empty.
  r.layer({[](const Request& req) -> std::optional<Response> {
             if (req.headers.get("Host") == "evil") return Response::text(421, "unexpected Host");
             return std::nullopt;
           },
           {}});
  ServerOptions o;
  o.body_limit = 1024;
  test::TestServer s(std::move(r), o);

  auto post = [&](std::string host, std::size_t n) {
    return raw_exchange(s.port(), "POST /in HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " +
                                      std::to_string(n) + "\r\n\r\n" + std::string(n, 'a'));
  };
  auto exact = post("x", 1024);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->status, 200u);
  EXPECT_EQ(exact->body, "POST /in 1024");
  EXPECT_EQ(calls, 1);

  auto over = post("x", 1025);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  // Sent whole before the client reads: the answer is not lost to a reset.
  auto big = post("x", 8u << 20);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413u);

  // A chunked body has no length up front: it is cut when it passes the limit.
  std::string chunked = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x200 = 512 bytes. Two of them make exactly 1024, which is still allowed, so it
  // is the third that goes past the limit.
  for (int i = 0; i < 3; ++i) chunked += "200\r\n" + std::string(512, 'b') + "\r\n";
  chunked += "0\r\n\r\n";
  auto cut = raw_exchange(s.port(), chunked);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413u);

  // The layers see the head first: a refused request never reaches the limit.
  auto evil = post("evil", 5000);
  ASSERT_TRUE(evil);
  EXPECT_EQ(evil->status, 421u);
  EXPECT_EQ(calls, 1);
}

TEST(Server, RefusesAMalformedBodyBeforeTheHandlerRuns) {
  static std::atomic<int> calls{0};
  calls = 0;
  Router r;
  r.route("POST", "/in", [](Request req) {
    ++calls;
    return echo(std::move(req));
  });
  test::TestServer s(std::move(r));
  const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "zz" is no hexadecimal size. The second body announces 3 bytes but sends 6, so the line end
  // that must follow the chunk's data is not where it belongs.
  for (const std::string body : {"zz\r\nabc\r\n0\r\n\r\n", "3\r\nabcdef\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(body);
    auto res = raw_exchange(s.port(), head + body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400u);
    EXPECT_TRUE(res->body.starts_with("Failed to buffer the request body: ")) << res->body;
  }
  auto good = raw_exchange(s.port(), head + "3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->body, "POST /in 3");
  // The one call is the well-formed request's, so neither of the broken ones got as far as the
  // handler.
  EXPECT_EQ(calls, 1);
}

// A request whose length cannot be told (last coding not chunked) or whose
// Host is ambiguous is refused and the connection closed, so no part of it
// is read as a next request.
TEST(Server, RefusesUnclearFramingAndRepeatedHost) {
  static std::atomic<int> calls{0};
  calls = 0;
  Router r;
  r.route("POST", "/in", [](Request req) {
    ++calls;
    return echo(std::move(req));
  });
  test::TestServer s(std::move(r));
  // The chunk carries a complete request of its own. If the server misjudged where the outer
  // request ends, this would be read as a second one.
  const std::string smuggled = "GET /in HTTP/1.1\r\nHost: x\r\n\r\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", smuggled.size());
  // The chunk's size line is the hexadecimal length of the inner request: 29 bytes, written as 1d.
  // The parentheses make a std::string first, since a char array and a literal cannot be added.
  const std::string body = size + ("\r\n" + smuggled) + "\r\n0\r\n\r\n";
  struct Case {
    std::string fields;
    unsigned status;
  };
  // What counts is the last coding after repeated fields are joined in order. Chunked in front of
  // gzip leaves the end unknown and is refused, while gzip in front of chunked is accepted
  // whatever the letter case or trailing space.
  const std::vector<Case> cases = {
      {"Host: x\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Host: x\r\nTransfer-Encoding: gzip, identity\r\n", 400},
      {"Host: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Host: x\r\nHost: y\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Host: x\r\nTransfer-Encoding: gzip, Chunked \r\n", 200},
      {"Host: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // The accepted cases raise the counter, so it starts over for each case.
    calls = 0;
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send("POST /in HTTP/1.1\r\n" + c.fields + "\r\n" + body));
    auto res = conn.read_response(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 400) {
      EXPECT_TRUE(conn.wait_closed(5s));
      EXPECT_EQ(calls, 0);
    } else {
      // The size is that of the chunk's data as sent. The chunked framing is taken off, but gzip
      // is not undone, and these bytes are not gzip anyway.
      EXPECT_EQ(res->body, "POST /in " + std::to_string(smuggled.size()));
    }
  }
}

TEST(Server, RefusesHeaderInjectionAndOversizeHeads) {
  Router r;
  r.route("GET", "/h", [](Request) {
    auto res = Response::text(200, "x");
    // Written out as it stands, this value would end its line and start a field of its own. The
    // whole answer must be replaced by a 500, with neither field left in it.
    res.headers.add("X-Name", "a\r\nX-Evil: 1");
    return ready(std::move(res));
  });
  ServerOptions o;
  // Low enough for the field of 8000 bytes further down to pass it, while ordinary heads stay far
  // below.
  o.header_limit = 4096;
  test::TestServer s(std::move(r), o);
  auto res = raw_exchange(s.port(), "GET /h HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  EXPECT_FALSE(res->header("X-Evil"));
  EXPECT_FALSE(res->header("X-Name"));

  auto big =
      raw_exchange(s.port(), "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431u);
}

// A request comes in whole or cut anywhere, with the next one in the same
// write; a head with a byte past ASCII (read by the full parser) is served
// alike.
TEST(Server, ReadsRequestsWholeOrInPieces) {
  Router r;
  r.route("POST", "/in", [](Request req) { return ready(Response::text(200, req.body)); });
  test::TestServer s(std::move(r));
  std::string body;
  // The alphabet repeats every 26 bytes, so a piece that is lost, doubled or moved changes the
  // text unless the shift is a multiple of 26. One repeated letter would hide such errors of
  // order.
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  const std::string next = "POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nyz";
  for (const std::string extra : {"", "X-Name: caf\xc3\xa9\r\n"}) {
    const std::string head = "POST /in HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: 3000\r\n\r\n";
    const std::string whole = head + body + next;
    // The cuts fall nowhere, inside the request line, between the two line ends that close the
    // head, exactly at the start of the body, and halfway through the body.
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{10}, head.size() - 2, head.size(), head.size() + 1500}) {
      SCOPED_TRACE(extra + std::to_string(cut));
      RawConn c(s.port());
      if (cut > 0) {
        ASSERT_TRUE(c.send(whole.substr(0, cut)));
        // Gives the server time to read the first part by itself. Without the pause both parts
        // could arrive in a single read and the cut would test nothing.
        std::this_thread::sleep_for(30ms);
      }
      ASSERT_TRUE(c.send(whole.substr(cut)));
      auto first = c.read_response(5s);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->body, body);
      // The second answer shows that bytes read beyond the first body were kept as the start of
      // the next request, even when they came in with the body's last part.
      auto second = c.read_response(5s);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->body, "yz");
    }
  }
  // Cut short, the body ends the connection without an answer.
  RawConn cut(s.port());
  // Ten bytes are promised and three are sent. Shutting the sending side tells the server that the
  // rest will not come, while the client can still read an answer if there is one.
  ASSERT_TRUE(cut.send("POST /in HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  cut.shut_send();
  EXPECT_EQ(cut.read_some(2s), "");
  EXPECT_TRUE(cut.wait_closed(5s));
}

// A producer that writes `count` chunks `gap` apart, then ends the body, and
// reports when it is done (also when the client went away).
Task<void> produce(BodySender tx, int count, std::chrono::milliseconds gap,
                   std::shared_ptr<std::promise<int>> done) {
  int sent = 0;
  // A negative count goes on until a send fails, so such a producer ends only when the receiving
  // side has gone.
  for (int i = 0; count < 0 || i < count; ++i) {
    if (!tx.send("chunk " + std::to_string(i) + "\n")) break;
    ++sent;
    co_await sleep_for(gap);
  }
  // A promise takes one value, so a StreamCase serves a single streaming request. A second one
  // would throw here.
  done->set_value(sent);
}

// The promise is shared because the producer runs as a task of its own and must be able to report
// whatever becomes of the request that started it.
struct StreamCase {
  int count;
  std::chrono::milliseconds gap;
  std::shared_ptr<std::promise<int>> done = std::make_shared<std::promise<int>>();
};

Task<Response> streaming(StreamCase* c, Request) {
  auto [tx, rx] = body_channel();
  // The producer runs beside the response and is not awaited, so the head can go out before the
  // first chunk exists. It gets copies of the case's values and never touches the pointer itself.
  spawn(produce(std::move(tx), c->count, c->gap, c->done));
  co_return Response::streamed(200, "text/event-stream", std::move(rx));
}

Router stream_router(StreamCase& c) {
  Router r;
  // The handler refers to the caller's case, which must therefore live longer than the server
  // built from this router.
  r.route("GET", "/stream", [&c](Request req) { return streaming(&c, std::move(req)); });
  return r;
}

TEST(Server, StreamsChunksAsTheyAreWritten) {
  StreamCase c{3, 250ms};
  test::TestServer s(stream_router(c));
  RawConn conn(s.port());
  ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (all.find("0\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto bytes = conn.read_some(1s);
    // Time is noted once per read, not once per chunk. Chunks that were held back and arrived
    // together would give fewer than three entries and fail the count below.
    if (bytes.find("chunk ") != std::string::npos) arrivals.push_back(std::chrono::steady_clock::now());
    all += bytes;
  }
  EXPECT_NE(all.find("Transfer-Encoding: chunked"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_NE(all.find("chunk " + std::to_string(i)), std::string::npos);
  // Each chunk came on its own, about one gap after the one before.
  ASSERT_EQ(arrivals.size(), 3u) << all;
  // The gap is 250 ms. The lower bound of 150 ms leaves room for uneven scheduling, yet chunks
  // sent out together would still fail it.
  EXPECT_GE(arrivals[1] - arrivals[0], 150ms);
  EXPECT_GE(arrivals[2] - arrivals[1], 150ms);
  EXPECT_EQ(c.done->get_future().get(), 3);
}

TEST(Server, ClientLeavingMidStreamEndsTheProducer) {
  StreamCase c{-1, 20ms};
  test::TestServer s(stream_router(c));
  auto done = c.done->get_future();
  {
    // The connection closes at the end of this block, while the endless producer is still writing.
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(conn.read_some(5s), "");
  }
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GT(done.get(), 0);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The server drops the connection on its own thread some time after the producer has ended, so
  // the count is polled and not read once.
  while (s.server->open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->open_connections(), 0u);
}

// Sends one chunk, then stays quiet until the receiving end is gone.
Task<void> quiet(BodySender tx, std::shared_ptr<std::promise<bool>> gone) {
  tx.send("hello\n");
  auto deadline = Clock::now() + 10s;
  while (tx.is_open() && Clock::now() < deadline) co_await sleep_for(10ms);
  // True when the receiver went away, false when the ten seconds ran out first.
  gone->set_value(!tx.is_open());
}

Task<Response> quiet_stream(std::shared_ptr<std::promise<bool>> gone, Request) {
  auto [tx, rx] = body_channel();
  spawn(quiet(std::move(tx), std::move(gone)));
  co_return Response::streamed(200, "text/event-stream", std::move(rx));
}

TEST(Server, ClientLeavingAQuietStreamIsNoticedWithoutAnotherChunk) {
  auto gone = std::make_shared<std::promise<bool>>();
  auto noticed = gone->get_future();
  Router r;
  r.route("GET", "/quiet", [gone](Request req) { return quiet_stream(gone, std::move(req)); });
  test::TestServer s(std::move(r));
  {
    RawConn conn(s.port());
    ASSERT_TRUE(conn.send("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (all.find("hello") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      all += conn.read_some(200ms);
    ASSERT_NE(all.find("hello"), std::string::npos);
  }
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(noticed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(noticed.get());
  // The producer gives up by itself after 10 seconds. Staying under 5 shows that the closed
  // connection was noticed, although no write was there to fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (s.server->open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server->open_connections(), 0u);

  // A stream that ends by itself still leaves the connection usable.
  Router keep;
  keep.route("GET", "/stream", [](Request) {
    // The sender is destroyed when this handler returns, and that ends the body. The chunk queued
    // before then is still delivered.
    auto [tx, rx] = body_channel();
    tx.send("one\n");
    return ready(Response::streamed(200, "text/plain", std::move(rx)));
  });
  keep.route("GET", "/after", [](Request) { return ready(Response::text(200, "after")); });
  test::TestServer k(std::move(keep));
  RawConn conn(k.port());
  // The second request is already waiting while the stream runs. Watching for the client to leave
  // must not swallow it or take it for a close.
  ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = conn.read_response(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "one\n");
  auto second = conn.read_response(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "after");
}

// A pulled body: `pieces` in turn (each at once, or after `gap`), then the
// end; with `wait_after_last` it waits for a cancel instead of ending.
struct Pulled : BodySource {
  std::vector<std::string> pieces;
  std::chrono::milliseconds gap{0};
  bool wait_after_last = false;
  std::size_t repeat_last = 0;  // the last piece this many more times
  std::atomic<int> asked{0};    // calls of either kind
  std::atomic<int> cancels{0};
  std::size_t at = 0;
  // Lets cancel wake a next() that is still waiting, so a cancelled source does not sit out its
  // full delay.
  std::shared_ptr<Signal> stop = Signal::make();

  // Gives a piece without waiting, or nullopt when there would be a wait, in which case the piece
  // has to come from next(). The counter rises either way, so a piece that is first declined here
  // counts twice.
  std::optional<Piece> ready() override {
    ++asked;
    if (gap > 0ms || (at >= pieces.size() && repeat_last == 0 && wait_after_last)) return std::nullopt;
    return take();
  }
  // Waits for the gap, or after the last piece for a cancel, and then takes one piece. The source
  // that waits at its end gives a broken piece whether it was cancelled or its 30 seconds ran out,
  // so it never looks like a complete body.
  Task<Piece> next() override {
    ++asked;
    const bool waits = at >= pieces.size() && repeat_last == 0 && wait_after_last;
    bool stopped = false;
    if (waits) {
      stopped = co_await stop->wait_for(30s);
    } else if (gap > 0ms) {
      stopped = co_await stop->wait_for(gap);
    }
    Piece piece;
    if (waits || stopped) {
      piece.broken = true;
    } else {
      piece = take();
    }
    co_return piece;
  }
  void cancel() override {
    ++cancels;
    stop->notify();
  }
  // Goes through the pieces, then repeats the last one, then reports the end. One piece with
  // repeat_last at 799 is given 800 times. The position is never set back, so an object serves one
  // body.
  Piece take() {
    if (at < pieces.size()) return {.bytes = pieces[at++]};
    if (repeat_last > 0) {
      --repeat_last;
      return {.bytes = pieces.back()};
    }
    return {.end = true};
  }
};

Router pulled_router(std::shared_ptr<Pulled> body) {
  Router r;
  auto answer = [body](Request) {
    Response res;
    res.headers.set("Content-Type", "text/plain");
    // All requests share this one source and its position, so a test should pull it once. Holding
    // it by shared pointer lets the test read the counters while the server uses it.
    res.source = body;
    return ready(std::move(res));
  };
  r.route("GET", "/pull", answer);
  r.route("HEAD", "/pull", answer);
  r.route("GET", "/after", [](Request) { return ready(Response::text(200, "after")); });
  return r;
}

TEST(Server, WritesAPulledBodyAsItsSourceGivesIt) {
  struct Case {
    const char* request;
    std::chrono::milliseconds gap;
    const char* expected_body;  // nullptr: no body
    bool kept;                  // the connection answers a next request
  };
  const Case cases[] = {
      {"GET /pull HTTP/1.1\r\nHost: x\r\n\r\n", 0ms, "one\ntwo\n", true},
      {"GET /pull HTTP/1.1\r\nHost: x\r\n\r\n", 30ms, "one\ntwo\n", true},
      // No chunked framing for 1.0: the body ends with the close.
      {"GET /pull HTTP/1.0\r\nHost: x\r\n\r\n", 0ms, "one\ntwo\n", false},
      {"HEAD /pull HTTP/1.1\r\nHost: x\r\n\r\n", 0ms, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " gap " + std::to_string(c.gap.count()));
    auto body = std::make_shared<Pulled>();
    body->pieces = {"one\n", "two\n"};
    body->gap = c.gap;
    test::TestServer s(pulled_router(body));
    RawConn conn(s.port());
    // For connections that stay open the next request goes out in the same write. A body framed
    // too long or too short would then spoil the second answer.
    ASSERT_TRUE(conn.send(std::string(c.request) + (c.kept ? "GET /after HTTP/1.1\r\nHost: x\r\n\r\n" : "")));
    if (!c.expected_body) {
      auto res = conn.read_response(5s, true);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "");
    } else {
      auto res = conn.read_response(5s);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, c.expected_body);
      // HEAD is handled above, so what remains is 1.1, which is chunked and kept, and 1.0, which
      // is neither. One flag therefore stands for both facts.
      EXPECT_EQ(res->header("Transfer-Encoding").has_value(), c.kept);
    }
    if (c.kept) {
      auto after = conn.read_response(5s);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->body, "after");
    } else {
      EXPECT_TRUE(conn.wait_closed(2s));
    }
    // A source that ran to its end, or was not needed at all, must not be cancelled afterwards.
    EXPECT_EQ(body->cancels, 0);
    if (!c.expected_body) {
      // A HEAD request must not set the source to work, so neither ready nor next may have been
      // called.
      EXPECT_EQ(body->asked, 0);
    }
  }
}

TEST(Server, APulledBodyEndsWhenTheCallerLeavesOrTheServerCloses) {
  for (const bool leave : {true, false}) {
    SCOPED_TRACE(leave ? "caller leaves" : "server closes");
    auto body = std::make_shared<Pulled>();
    body->pieces = {"hello\n"};
    // After its only piece the source has nothing more to give and does not end, so the request
    // can finish only through a cancel.
    body->wait_after_last = true;
    test::TestServer s(pulled_router(body));
    // Held by pointer so that reset can close the connection at a chosen moment in the first
    // round, while the second round still has it to watch for the close.
    auto conn = std::make_unique<RawConn>(s.port());
    ASSERT_TRUE(conn->send("GET /pull HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (all.find("hello") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      all += conn->read_some(200ms);
    ASSERT_NE(all.find("hello"), std::string::npos);
    for (int i = 0; i < 200 && body->asked < 1; ++i) std::this_thread::sleep_for(5ms);
    const auto start = std::chrono::steady_clock::now();
    if (leave) {
      conn.reset();
    } else {
      s.server->shutdown(100ms);
      EXPECT_TRUE(conn->wait_closed(2s));
    }
    for (int i = 0; i < 500 && body->cancels < 1; ++i) std::this_thread::sleep_for(5ms);
    // Exactly once: a close noticed in more than one place must not cancel the source again.
    EXPECT_EQ(body->cancels, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    deadline = std::chrono::steady_clock::now() + 5s;
    while (s.server->open_connections() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s.server->open_connections(), 0u);
  }
}

// The bytes of a piece belong to the source until the next call: a caller
// that shuts its sending side while a large piece is still going out must not
// get the source cancelled (which frees them) before that write ends.
TEST(Server, APulledPieceOutlivesItsWrite) {
  auto body = std::make_shared<Pulled>();
  // Eight MiB is meant to be more than the socket buffers take, so the write is still under way
  // when the client shuts its sending side after a single read.
  body->pieces = {"start\n", std::string(8 * 1024 * 1024, 'x')};
  body->wait_after_last = true;
  test::TestServer s(pulled_router(body));
  RawConn conn(s.port());
  ASSERT_TRUE(conn.send("GET /pull HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = conn.read_some(5s);
  ASSERT_NE(all, "");
  conn.shut_send();
  // Time for the server to notice the shut side. A cancel made too early would have happened by
  // the next line.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(body->cancels, 0) << "cancelled while its piece was being written";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto bytes = conn.read_some(1s);
    // An empty read means the connection closed or a second passed in silence. Either way the
    // count below decides whether all of it arrived.
    if (bytes.empty() || std::chrono::steady_clock::now() > deadline) break;
    all += bytes;
  }
  // The whole piece, then the close: no more is asked for once the caller is gone.
  const auto start = all.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // Counting starts behind the head. Chunk sizes are hexadecimal digits and "start" has no x, so
  // the sum is that of the large piece alone.
  EXPECT_EQ(std::count(all.begin() + start, all.end(), 'x'), 8 * 1024 * 1024);
  EXPECT_TRUE(conn.wait_closed(2s));
}

TEST(Server, ASlowCallerHoldsAPulledBodyBack) {
  auto body = std::make_shared<Pulled>();
  body->pieces = {std::string(64 * 1024, 'x')};
  body->repeat_last = 799;  // 50 MiB in all
  test::TestServer s(pulled_router(body));
  RawConn conn(s.port());
  ASSERT_TRUE(conn.send("GET /pull HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string tail = conn.read_some(5s);
  ASSERT_NE(tail, "");
  std::size_t got = tail.size();
  std::this_thread::sleep_for(500ms);
  // Only what the two sockets' buffers hold was asked for.
  const int asked = body->asked;
  // Half of the 800 pieces would be 25 MiB, more than the buffers are expected to hold. A server
  // that read ahead without regard to the client would have passed this mark during the pause.
  EXPECT_LT(asked, 400) << "asked " << asked << " pieces while the caller read nothing";
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tail.find("\r\n0\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto bytes = conn.read_some(1s);
    got += bytes.size();
    tail += bytes;
    // Keeps just enough to find the 7-byte end mark when it is split between two reads, without
    // storing 50 MiB. The total is counted apart, in got.
    if (tail.size() > 16) tail.erase(0, tail.size() - 16);
  }
  // The payload alone is 800 x 65536 = 52428800 bytes. The head and the chunk framing come on top,
  // so a complete body is strictly larger.
  EXPECT_GT(got, 800u * 64 * 1024) << "asked " << asked;
  EXPECT_EQ(body->cancels, 0);
}

// A handler waiting on something else than its caller (here a flag nobody
// sets) learns when the caller leaves and when the server force-closes.
struct Waiter {
  std::atomic<int> entered{0};
  std::atomic<int> released{0};
};

Task<Response> wait_for_caller(Waiter* w, Request req) {
  ++w->entered;
  auto signal = Signal::make();
  // The signal is registered before the flag is first read in the loop. A caller that leaves in
  // between is then seen either by the check or by the wake-up.
  if (req.caller_gone) req.caller_gone->watch(signal);
  const auto until = Clock::now() + std::chrono::seconds(30);
  // A wake-up alone proves nothing, so the flag is read again after each wait. Without a
  // caller_gone the loop simply runs to its time limit.
  while (!(req.caller_gone && req.caller_gone->is_set()) && Clock::now() < until)
    co_await signal->wait_until(until);
  // Counted only when the flag is really set, so a handler that ran out its 30 seconds does not
  // pass for one that was told.
  if (req.caller_gone && req.caller_gone->is_set()) ++w->released;
  co_return Response::text(200, "late");
}

TEST(Server, HandlersLearnThatTheCallerLeftOrTheServerClosed) {
  Waiter w;
  Router r;
  r.route("GET", "/wait", [&w](Request req) { return wait_for_caller(&w, std::move(req)); });
  r.route("GET", "/now", [](Request req) { return echo(std::move(req)); });
  test::TestServer s(std::move(r));

  // Answers that do not wait are unaffected, also on a kept-alive connection.
  RawConn keep(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(keep.send("GET /now HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = keep.read_response(5s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "GET /now 0");
  }

  {
    RawConn leaving(s.port());
    ASSERT_TRUE(leaving.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Leaving before the handler has started would test something else, so the connection stays
    // open until the handler has counted itself in.
    for (int i = 0; i < 200 && w.entered < 1; ++i) std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 300 && w.released < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w.released, 1);

  RawConn staying(s.port());
  ASSERT_TRUE(staying.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 200 && w.entered < 2; ++i) std::this_thread::sleep_for(10ms);
  const auto start = std::chrono::steady_clock::now();
  s.server->shutdown(200ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Read without polling: by the time shutdown returns, the waiting handler must have been told
  // and have run on, not merely lost its connection.
  EXPECT_EQ(w.released, 2);
  EXPECT_EQ(s.server->open_connections(), 0u);
  EXPECT_TRUE(staying.wait_closed(2s));
}

TEST(Server, ShutdownWaitsForOpenStreamsOnlyUntilTheGraceEnds) {
  StreamCase c{-1, 50ms};
  test::TestServer s(stream_router(c));
  RawConn idle(s.port());  // a keep-alive connection between requests
  // No route matches, but the router's answer leaves the connection open, and that is the idle
  // state wanted here.
  ASSERT_TRUE(idle.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response(5s));
  RawConn conn(s.port());
  ASSERT_TRUE(conn.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(conn.read_some(5s), "");

  auto start = std::chrono::steady_clock::now();
  s.server->shutdown(400ms);
  auto took = std::chrono::steady_clock::now() - start;
  // The grace is 400 ms and the stream never ends by itself, so shutdown has to use nearly all of
  // it. The 50 ms less allow for differences in timing.
  EXPECT_GE(took, 350ms);  // the stream was given its grace
  EXPECT_LT(took, 5s);
  EXPECT_EQ(s.server->open_connections(), 0u);
  EXPECT_TRUE(idle.wait_closed(5s));
  EXPECT_TRUE(conn.wait_closed(5s));
  // Closing the connection must also close the channel, or the endless producer would go on after
  // the server has stopped.
  EXPECT_EQ(c.done->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(RawConn(s.port()).ok());  // no longer accepting
}

TEST(Server, GracefulShutdownWithoutOpenRequestsEndsAtOnce) {
  Router r;
  test::TestServer s(std::move(r));
  RawConn idle(s.port());
  ASSERT_TRUE(idle.send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(idle.read_response(5s));
  auto start = std::chrono::steady_clock::now();
  s.server->shutdown(5s);
  // The grace is 5 seconds, but an idle connection has nothing to finish, so returning within 2
  // shows that shutdown did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(idle.wait_closed(2s));
  RawConn late(s.port());
  EXPECT_FALSE(late.ok());
}

// The flag open is guarded by m, as cv requires. The flag entered is atomic because the test polls
// it without taking the lock.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};
};

Task<Response> slow(Gate* g, Request) {
  co_await run_blocking([g] {
    g->entered = true;
    std::unique_lock lock(g->m);
    // The predicate covers a gate opened before the wait began as well as wake-ups without cause.
    // The time limit lets the worker finish even if the test fails before opening the gate.
    g->cv.wait_for(lock, std::chrono::seconds(10), [g] { return g->open; });
  });
  co_return Response::text(200, "slow done");
}

TEST(Server, BlockingWorkDoesNotHoldUpTheIoThread) {
  Gate gate;
  Router r;
  r.route("GET", "/slow", [&gate](Request req) { return slow(&gate, std::move(req)); });
  r.route("GET", "/healthz", [](Request) { return ready(Response::text(200, "ok")); });
  RuntimeOptions one;
  // With a single I/O thread, a handler that blocked it would also hold up the health request, so
  // the quick answer below proves that the wait runs elsewhere.
  one.io_threads = 1;
  test::TestServer s(std::move(r), {}, one);

  // The slow exchange blocks its caller until the gate opens, so it gets a thread of its own and
  // leaves this one free to ask for the health page.
  auto slow_result = std::async(std::launch::async, [&] {
    return raw_exchange(s.port(), "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 20s);
  });
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!gate.entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(gate.entered);
  auto start = std::chrono::steady_clock::now();
  auto health = raw_exchange(s.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");
  {
    std::lock_guard lock(gate.m);
    gate.open = true;
  }
  gate.cv.notify_all();
  auto done = slow_result.get();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "slow done");
}

Task<Response> late(Request) {
  // Three times the 300 ms limits set in the test below, so a limit that kept running during the
  // handler would cut this answer off.
  co_await sleep_for(std::chrono::milliseconds(900));
  co_return Response::text(200, "late");
}

// The read and write limits run only while the connection waits on the
// client; a handler that works past them still answers, and a keep-alive
// connection used more often than the limit stays open for longer than it.
TEST(Server, TimeLimitsCoverTheClientNotTheHandler) {
  Router r;
  r.route("GET", "/healthz", [](Request) { return ready(Response::text(200, "ok")); });
  r.route("GET", "/late", late);
  ServerOptions o;
  o.read_timeout = 300ms;
  o.write_timeout = 300ms;
  test::TestServer s(std::move(r), o);

  RawConn busy(s.port());
  // Six rounds with pauses of 150 ms last at least 900 ms in all, while each pause is only half
  // the limit. A limit measured from the start of the connection would fail here.
  for (int round = 0; round < 6; ++round) {
    ASSERT_TRUE(busy.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) << round;
    auto res = busy.read_response(5s);
    ASSERT_TRUE(res) << round;
    EXPECT_EQ(res->body, "ok");
    std::this_thread::sleep_for(150ms);
  }

  auto slow_answer = raw_exchange(s.port(), "GET /late HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  ASSERT_TRUE(slow_answer);
  EXPECT_EQ(slow_answer->body, "late");

  // A client that stops halfway through a head, or says nothing at all, is let go.
  RawConn partial(s.port());
  ASSERT_TRUE(partial.send("GET /healthz HTTP/1.1\r\nHo"));
  RawConn silent(s.port());
  ASSERT_TRUE(silent.ok());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(partial.wait_closed(5s));
  EXPECT_TRUE(silent.wait_closed(5s));
  // The clock starts after both connections were made, when their limits may already be running.
  // The bound is therefore 200 ms, below the limit of 300.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Socket addresses hold port and address in network byte order, so both values are converted
  // from the host's.
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

std::string thread_of(RawConn& c) {
  // A plain EXPECT, because the fatal ASSERT forms cannot be used in a function that returns a
  // value. The caller recognises a failure by the text "no answer".
  EXPECT_TRUE(c.send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto res = c.read_response(5s);
  return res ? res->body : std::string("no answer");
}

Router thread_router() {
  Router r;
  r.route("GET", "/thread", [](Request) {
    // The answer is made at once on the thread that calls the handler, so the hash tells which
    // loop owns the connection.
    return ready(
        Response::text(200, std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()))));
  });
  return r;
}

TEST(Server, SpreadsConnectionsOverTheLoopsAndTakesABurst) {
  test::TestServer s(thread_router(), {}, {4, 1});

  // Each loop listens for itself: connections side by side land on all of
  // them, and evenly: the kernel's pick at random would leave one loop with
  // twice another's, but a loop that holds more hands new ones on.
  std::vector<std::unique_ptr<RawConn>> open;
  // All 64 are open before the first is asked, so the loops are compared while they hold their
  // full load. An even share would be 16 each.
  for (int i = 0; i < 64; ++i) open.push_back(std::make_unique<RawConn>(s.port()));
  std::map<std::string, int> per_thread;
  for (auto& c : open) ++per_thread[thread_of(*c)];
  EXPECT_EQ(per_thread.count("no answer"), 0u);
  ASSERT_EQ(per_thread.size(), 4u);
  const auto [fewest, most] = std::ranges::minmax(per_thread | std::views::values);
  // Counts from 15 to 18 would pass, and from 14 to 18 would not.
  EXPECT_LE(most - fewest, 3) << "from " << fewest << " to " << most;
  open.clear();

  // A burst waiting in the backlog all at once is taken whole.
  std::vector<std::unique_ptr<RawConn>> burst;
  // The kernel can complete a connect before the server accepts it, so these can pile up. None
  // sends a request until all 200 have been opened.
  for (int i = 0; i < 200; ++i) burst.push_back(std::make_unique<RawConn>(s.port()));
  int answered = 0;
  for (auto& c : burst) answered += thread_of(*c) != "no answer";
  EXPECT_EQ(answered, 200);
}

// Another program of the same user may join the server's listening group
// with SO_REUSEPORT of its own; it must not be handed the server's callers.
TEST(Server, ALaterListenerOnThePortGetsNoConnections) {
  test::TestServer s(thread_router(), {}, {4, 1});
  // Non-blocking, so the accept at the end returns at once with EAGAIN when nothing is waiting,
  // instead of hanging the test.
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(other, 0);
  const int on = 1;
  ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  const sockaddr_in at = loopback(s.port());
  // The bind has to succeed. If it were refused, the connections below would show nothing about
  // how they are shared out.
  ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(other, 128), 0);

  // Connections handed to the other socket would be queued there and never answered. With a
  // hundred tries, even a small share going astray should show.
  for (int i = 0; i < 100; ++i) {
    RawConn c(s.port());
    EXPECT_NE(thread_of(c), "no answer") << "connection " << i;
  }
  EXPECT_LT(::accept(other, nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);
  ::close(other);
}

// The server's own end of a connection of this process whose client end is
// `client`, found among the open descriptors.
int server_end_of(int client, std::uint16_t server_port) {
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len) != 0) return -1;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fd == client) continue;
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    // Descriptors that are closed or are not sockets fail here and are passed over, so the whole
    // range can be tried without knowing which are in use.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET)
      continue;
    // A listening socket has the right local port but no peer, so this step rules it out.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    // The two ends mirror each other: the peer's port at the server is the client's own port.
    // Those two are both in network order and compare directly, while server_port is in host order
    // and needs the conversion.
    if (ntohs(local.sin_port) == server_port && peer.sin_port == mine.sin_port) return fd;
  }
  return -1;
}

TEST(Server, EveryConnectionSendsWithoutWaitingForAcks) {
  // Small writes (a head, then an event) must not wait for the client's ack.
  Router r;
  r.route("GET", "/", [](Request) { return ready(Response::text(200, "ok")); });
  test::TestServer s(std::move(r));
  // Three connections, because the option belongs to each accepted socket and setting it on the
  // first alone would not be enough.
  for (int i = 0; i < 3; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    const sockaddr_in to = loopback(s.port());
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char buf[512];
    // A finished connect does not prove that the server has accepted. Once bytes have come back,
    // its descriptor exists and can be searched for.
    ASSERT_GT(::recv(client, buf, sizeof buf, 0), 0);  // accepted and served
    const int served = server_end_of(client, s.port());
    ASSERT_GE(served, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << "connection " << i;
    ::close(client);
  }
}

TEST(Server, BindsLoopbackOnlyAndReportsATakenPort) {
  Router r;
  test::TestServer s(std::move(r));
  // With one loop or several: a second server must not join the first's listeners.
  for (unsigned loops : {1u, 4u}) {
    Runtime rt({loops, 1});
    ServerOptions o;
    o.port = s.port();
    // Binding reports failure through its result and does not throw. The text checked below is the
    // system's message for EADDRINUSE.
    auto second = Server::bind(rt, o);
    ASSERT_FALSE(second) << loops << " loops";
    EXPECT_EQ(second.error().message(), "Address already in use");
  }
  // Nor a plain listener of another program.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  const sockaddr_in at = loopback(s.port());
  // This socket does not set SO_REUSEPORT, so the kernel must refuse it while the server listens
  // on the same address and port.
  EXPECT_NE(::bind(other, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(other);
}

}  // namespace
}  // namespace tv4::http
