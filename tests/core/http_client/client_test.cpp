/*
 * Runs the HTTP client against servers on the loopback address and checks what each side saw. The
 * echo route turns a request into response text, so a test can read the wire form of its own
 * request from the body it gets back. The client is driven by blocking sends, by transfers with
 * callbacks, and by calls awaited in a coroutine. Callbacks run off the test thread, so they store
 * what they see in a shared record and end by fulfilling a promise; the test waits on its future,
 * with a limit, before it reads the record.
 */
#include "http_client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/http/test_server.hpp"
#include "support/fake_http_server.hpp"
#include "support/raw_http.hpp"

namespace tv4::http_client {
namespace {

using namespace std::chrono_literals;
using http::Response;
using http::Task;

// Answers with what arrived: method, target, headers and body.
Task<Response> echo(http::Request req) {
  // The tests match on this layout: one line for method and target, one line per header, an empty
  // line, then the body. A body of {"a":1} therefore makes the text end in two newlines and
  // {"a":1}.
  std::string text = req.method + " " + req.target + "\n";
  for (const auto& h : req.headers) text += h.name + ": " + h.value + "\n";
  text += "\n" + req.body;
  co_return Response::text(200, std::move(text));
}

// Sends up to count pieces, waiting gap after each one, the last included. A false from send ends
// it early, and that is how a producer with a huge count stops once nobody takes its pieces.
Task<void> produce(http::BodySender tx, int count, std::chrono::milliseconds gap) {
  for (int i = 0; i < count; ++i) {
    if (!tx.send("part" + std::to_string(i) + ";")) co_return;
    co_await http::sleep_for(gap);
  }
}

// The response is returned with the receiving end while the producer runs as a task of its own, so
// the head can go out before the pieces exist. With 3 pieces and 200 ms, they are sent at about 0,
// 200 and 400 ms.
Task<Response> stream(int count, std::chrono::milliseconds gap) {
  auto [tx, rx] = http::body_channel();
  http::spawn(produce(std::move(tx), count, gap));
  co_return Response::streamed(200, "text/plain", std::move(rx));
}

// Two seconds is well past the 300 ms limits and the 1500 ms checks below, yet well within the 10
// s the tests wait for a result.
Task<Response> slow() {
  co_await http::sleep_for(2s);
  co_return Response::text(200, "late");
}

http::Router routes() {
  http::Router r;
  r.any("/echo", echo);
  r.any("/echo/{*rest}", echo);
  r.route("GET", "/stream", [](http::Request) { return stream(3, 200ms); });
  // 100000 pieces at 20 ms apart take over half an hour, so within a test this stream ends only by
  // being cancelled.
  r.route("GET", "/endless", [](http::Request) { return stream(100000, 20ms); });
  r.route("GET", "/slow", [](http::Request) { return slow(); });
  r.route("GET", "/redirect", [](http::Request) {
    auto res = Response::empty(302);
    // The target is a bare path, so a client that follows it has to resolve it against the URL it
    // asked for.
    res.headers.set("Location", "/echo/after-redirect");
    return http::ready(std::move(res));
  });
  // The body contradicts its Content-Encoding on purpose: a client that tried to decode it would
  // fail or change the bytes.
  r.route("GET", "/gzip", [](http::Request) {
    auto res = Response::with_type(200, "text/plain", "not really gzip");
    res.headers.set("Content-Encoding", "gzip");
    return http::ready(std::move(res));
  });
  return r;
}

// Options that keep proxy settings of the machine running the tests from diverting loopback
// requests. No total timeout is set here; a test that needs one adds it to its copy.
ClientOptions direct() {
  ClientOptions o;
  o.proxy = ProxyMode::None;
  o.connect_timeout = 5s;
  return o;
}

// googletest builds a new fixture for each test, so every test has a server and port of its own,
// and url() is good only for that server.
struct ClientTest : ::testing::Test {
  test::TestServer server{routes()};
  std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server.port()) + std::string(path);
  }
};

TEST_F(ClientTest, SendsExactlyTheCallersRequest) {
  auto client = Client::build(direct()).value();
  Request req;
  req.method = "POST";
  req.url = url("/echo?x=1");
  // The empty value must still be sent as a header line, and the caller's Host must give way to
  // the one taken from the URL. Both are checked in the echoed text below.
  req.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"Host", "ignored"}};
  req.body = std::string(3 * 1024 * 1024, 'j');  // big enough that curl would send Expect
  auto res = client.send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 413u);  // over the server's 2 MiB limit, answered without a 1 s Expect wait

  // The same client and request go out again with only the body changed, so a refused upload must
  // not spoil the client for the next exchange.
  req.body = "{\"a\":1}";
  res = client.send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200u);
  const auto& text = res->body;
  EXPECT_TRUE(text.starts_with("POST /echo?x=1\n")) << text;
  EXPECT_NE(text.find("Content-Type: application/json\n"), std::string::npos);
  EXPECT_NE(text.find("X-Empty: \n"), std::string::npos);
  EXPECT_NE(text.find("Host: 127.0.0.1:"), std::string::npos);
  // Headers an HTTP library may add unasked. The echo lists everything that arrived, so finding
  // one of these names means the client sent more than the caller gave it.
  for (const char* added : {"Accept:", "Expect:", "Accept-Encoding:", "User-Agent:"})
    EXPECT_EQ(text.find(added), std::string::npos) << added;
  EXPECT_TRUE(text.ends_with("\n\n{\"a\":1}"));
  EXPECT_EQ(res->header("content-type"), "text/plain; charset=utf-8");

  Request del;
  del.method = "DELETE";
  del.url = url("/echo");
  res = client.send(del);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body.starts_with("DELETE /echo\n"));
}

// Covers a CRLF and a lone LF in a value, then a space, a colon and nothing at all as the name.
// InvalidRequest tells a refusal of the request itself apart from a failed connection.
TEST_F(ClientTest, RefusesHeadersThatWouldInjectLines) {
  auto client = Client::build(direct()).value();
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "v\r\nX-Evil: 1"}, {"X-A", "v\nX"}, {"X A", "v"}, {"X:A", "v"}, {"", "v"}}) {
    Request req;
    req.url = url("/echo");
    req.headers = {{name, value}};
    auto res = client.send(req);
    ASSERT_FALSE(res) << name;
    EXPECT_EQ(res.error().kind(), ClientError::Kind::InvalidRequest);
  }
  Request bad_method;
  // The method goes into the request line, so line breaks there must be refused as well. Here just
  // the failure is checked, not its kind.
  bad_method.method = "GET /x HTTP/1.1\r\n";
  bad_method.url = url("/echo");
  EXPECT_FALSE(client.send(bad_method));
}

TEST_F(ClientTest, KeepsBodiesEncodedAndFollowsRedirectsOnlyWhenAsked) {
  auto client = Client::build(direct()).value();
  auto gz = client.send({.url = url("/gzip")});
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, "not really gzip");
  EXPECT_EQ(gz->header("Content-Encoding"), "gzip");

  auto stay = client.send({.url = url("/redirect")});
  ASSERT_TRUE(stay);
  EXPECT_EQ(stay->status, 302u);
  EXPECT_EQ(stay->header("Location"), "/echo/after-redirect");

  // The redirect is answered by the echo route, whose first line shows that the second request was
  // a GET for the new path. The previous call left the flag at its default and got the 302 itself.
  auto follow = client.send({.url = url("/redirect"), .follow_redirects = true});
  ASSERT_TRUE(follow);
  EXPECT_EQ(follow->status, 200u);
  EXPECT_TRUE(follow->body.starts_with("GET /echo/after-redirect\n"));
}

TEST_F(ClientTest, ReportsTimeoutsAndRefusedConnections) {
  ClientOptions short_opts = direct();
  // 300 ms runs out long before the 2 s route answers, and the connection itself succeeds, so the
  // error has to be Timeout and not Connect.
  short_opts.total_timeout = 300ms;
  auto short_client = Client::build(short_opts).value();
  auto timed_out = short_client.send({.url = url("/slow")});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind(), ClientError::Kind::Timeout);

  // Without an overall limit a slow answer is waited for.
  auto long_client = Client::build(direct()).value();
  auto late = long_client.send({.url = url("/slow")});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");

  // Binding a server and letting it go at the end of the block yields a port that was free a
  // moment ago and has no listener now, so connecting to it is refused.
  std::uint16_t closed_port;
  {
    test::TestServer gone{http::Router()};
    closed_port = gone.port();
  }
  auto refused = long_client.send({.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Connect);
}

TEST_F(ClientTest, StreamsChunksAsTheyArriveAndPausesOnRequest) {
  auto client = Client::build(direct()).value();
  struct Seen {
    // Guards the chunks, the refusal flag and the transfer, which the callbacks, the resuming
    // thread and the test share. The status is written in on_head without it; the test reads it
    // only after the promise set in on_done.
    std::mutex m;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    unsigned status = 0;
    bool refused_once = false;
    std::shared_ptr<Transfer> transfer;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<std::optional<ClientError>> done;
  auto finished = done.get_future();
  StreamHandlers h;
  h.on_head = [seen](const ResponseHead& head) { seen->status = head.status; };
  h.on_data = [seen](std::string_view data) {
    std::lock_guard lock(seen->m);
    if (!seen->refused_once) {
      // Refuse the first chunk; it must come again after resume.
      seen->refused_once = true;
      // Resuming comes from another thread, after on_data has returned false, as a slow consumer
      // would do it. The thread holds seen by shared pointer, so the record outlives it even
      // though it is detached.
      std::thread([seen] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(seen->m);
        seen->transfer->resume();
      }).detach();
      return false;
    }
    seen->chunks.emplace_back(std::chrono::steady_clock::now(), std::string(data));
    return true;
  };
  h.on_done = [&done](std::optional<ClientError> e) { done.set_value(std::move(e)); };
  {
    // Held across start so that on_data, which takes the same lock, cannot run before the transfer
    // is stored. Otherwise the resuming thread could find a null pointer.
    std::lock_guard lock(seen->m);
    seen->transfer = client.start({.url = url("/stream")}, std::move(h));
  }
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  // An empty optional means the transfer ended without an error.
  EXPECT_FALSE(finished.get());
  std::lock_guard lock(seen->m);
  EXPECT_EQ(seen->status, 200u);
  std::string all;
  for (const auto& [t, c] : seen->chunks) all += c;
  EXPECT_EQ(all, "part0;part1;part2;");
  ASSERT_GE(seen->chunks.size(), 3u);
  // The refused first chunk is recorded about 50 ms late and the last one at about 400 ms, which
  // leaves some 350 ms between them. A client that gathered the body and delivered it in one go
  // would show almost no gap.
  EXPECT_GE(seen->chunks.back().first - seen->chunks.front().first, 300ms);
  // The handlers hold seen and seen holds the transfer, so letting go of the transfer here rules
  // out a cycle that would keep them alive.
  seen->transfer.reset();
}

TEST_F(ClientTest, CancelEndsAnEndlessStreamAndFreesTheServerSide) {
  auto client = Client::build(direct()).value();
  std::promise<std::optional<ClientError>> done;
  auto finished = done.get_future();
  // Atomic because the callback counts on one thread while the test polls on another.
  std::atomic<int> chunks{0};
  StreamHandlers h;
  h.on_data = [&chunks](std::string_view) {
    ++chunks;
    return true;
  };
  h.on_done = [&done](std::optional<ClientError> e) { done.set_value(std::move(e)); };
  auto t = client.start({.url = url("/endless")}, std::move(h));
  // Bounds the polling below, so a stream that never delivers fails the test instead of hanging
  // it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (chunks < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  // Called from the test thread in the middle of the stream. on_done must still run, with
  // Cancelled as its error, or the wait below fails.
  t->cancel();
  ASSERT_EQ(finished.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);  // not held up by the poll timeout
  auto error = finished.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), ClientError::Kind::Cancelled);
}

TEST_F(ClientTest, UsesTheEnvironmentProxyUnlessTheHostIsExcluded) {
  // A loopback server in the proxy's place sees the absolute-form request.
  test::TestServer proxy{routes()};
  ProxyEnv env;
  env.http = "127.0.0.1:" + std::to_string(proxy.port());
  // The exclusion goes by host name, so the excluded request below spells its host localhost
  // instead of using url(), which has 127.0.0.1.
  env.no = "localhost";
  ClientOptions o;
  o.proxy_env = env;
  auto client = Client::build(o).value();

  // The .invalid domain is reserved and never resolves, so an answer can only have come by way of
  // the proxy.
  auto via = client.send({.url = "http://upstream.invalid/echo/x"});
  ASSERT_TRUE(via) << via.error();
  EXPECT_TRUE(via->body.starts_with("GET http://upstream.invalid/echo/x\n")) << via->body;

  auto excluded = client.send({.url = "http://localhost:" + std::to_string(server.port()) + "/echo/direct"});
  ASSERT_TRUE(excluded) << excluded.error();
  EXPECT_TRUE(excluded->body.starts_with("GET /echo/direct\n")) << excluded->body;
  EXPECT_EQ(client.proxy_for_url("http://upstream.invalid/"), "http://" + *env.http);

  // A client built without proxies ignores the same environment.
  o.proxy = ProxyMode::None;
  auto none = Client::build(o).value();
  EXPECT_EQ(none.proxy_for_url("http://upstream.invalid/"), std::nullopt);
  auto direct_res = none.send({.url = url("/echo/none")});
  ASSERT_TRUE(direct_res);
  EXPECT_TRUE(direct_res->body.starts_with("GET /echo/none\n"));
}

// What one transfer started on a runtime's I/O thread saw.
struct LoopSeen {
  // Taken by the callbacks, by the resuming thread, by start_on_loop while it stores the transfer,
  // and by the test when it reads the results.
  std::mutex m;
  std::thread::id caller;
  bool other_thread = false;  // a callback ran off the caller's thread
  unsigned status = 0;
  std::string body;
  int chunks = 0;
  bool refused = false;
  std::shared_ptr<Transfer> transfer;
  std::promise<std::optional<ClientError>> done;
};

// One row of a table: what to request and how the callbacks act on it, then the expected outcome.
// A status of 0 means no head arrived, because LoopSeen starts from 0.
struct LoopCase {
  const char* name;
  std::string method;
  std::string path;
  std::size_t body_size;
  std::optional<std::chrono::milliseconds> timeout;
  bool refuse_first;  // refuse the first chunk, resumed later from another thread
  int cancel_after;   // chunks before the transfer cancels itself from on_data; 0: never
  unsigned status;
  std::string body_prefix;
  std::optional<ClientError::Kind> error;
};

// Starts the transfer from within a task, so the calling thread is one of the runtime's, and
// returns without waiting for the end. The request and the case are taken by value because the
// task may run after the spawning statement is over; the client is a bare pointer and must outlive
// the transfer. Of the case, only refuse_first and cancel_after are read here.
Task<void> start_on_loop(const Client* client, Request req, LoopCase c, std::shared_ptr<LoopSeen> seen) {
  seen->caller = std::this_thread::get_id();
  // Called with the lock held in each callback, which is why the flag can be a plain bool.
  auto here = [seen] {
    if (std::this_thread::get_id() != seen->caller) seen->other_thread = true;
  };
  StreamHandlers h;
  h.on_head = [seen, here](const ResponseHead& head) {
    std::lock_guard lock(seen->m);
    here();
    seen->status = head.status;
  };
  h.on_data = [seen, here, c](std::string_view data) {
    std::lock_guard lock(seen->m);
    here();
    if (c.refuse_first && !seen->refused) {
      seen->refused = true;
      std::thread([seen] {
        std::this_thread::sleep_for(50ms);
        std::lock_guard lock(seen->m);
        seen->transfer->resume();
      }).detach();
      return false;
    }
    seen->body.append(data);
    // The chunk is kept before it is counted, so cancel_after of 3 leaves three chunks in the
    // body. The count is at least 1 when compared, so 0 never cancels. The lock is held during
    // cancel, so on_done, which takes it too, must not run inside that call.
    if (++seen->chunks == c.cancel_after) seen->transfer->cancel();
    return true;
  };
  h.on_done = [seen, here](std::optional<ClientError> e) {
    {
      std::lock_guard lock(seen->m);
      here();
    }
    // Set after the lock is released, because the waiting test takes the same lock as soon as it
    // wakes.
    seen->done.set_value(std::move(e));
  };
  // Keeps the resuming thread and the callbacks from seeing a null transfer. A std::mutex cannot
  // be locked twice by one thread, so start has to return before any callback runs on this one.
  std::lock_guard lock(seen->m);
  seen->transfer = client->start(std::move(req), std::move(h));
  co_return;
}

TEST_F(ClientTest, StreamsStartedOnAnIoThreadStayOnIt) {
  auto options = direct();
  options.run_on_caller_loop = true;
  auto client = Client::build(options).value();
  // The 300 KiB body fits the server's 2 MiB limit and is echoed; the 3 MiB one is answered with
  // 413, perhaps before it is all sent. The case with a time limit expects status 0, since /slow
  // sends no head within 300 ms.
  const LoopCase cases[] = {
      {"small answer", "GET", "/echo/loop", 0, {}, false, 0, 200, "GET /echo/loop\n", {}},
      {"posted body", "POST", "/echo", 300 * 1024, {}, false, 0, 200, "POST /echo\n", {}},
      {"answered while still sending", "POST", "/echo", 3 * 1024 * 1024, {}, false, 0, 413, "", {}},
      {"paused and resumed", "GET", "/stream", 0, {}, true, 0, 200, "part0;part1;part2;", {}},
      {"cancelled from its own callback",
       "GET",
       "/endless",
       0,
       {},
       false,
       3,
       200,
       "part0;",
       ClientError::Kind::Cancelled},
      {"over its time limit", "GET", "/slow", 0, 300ms, false, 0, 0, "", ClientError::Kind::Timeout},
  };
  // Declared after the client, so it is destroyed first and no task is left running with a pointer
  // to a client that is gone.
  http::Runtime rt(http::RuntimeOptions{2, 1});
  // Twice: the second round reuses the loops' pooled connections.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      auto seen = std::make_shared<LoopSeen>();
      auto finished = seen->done.get_future();
      Request req{.method = c.method, .url = url(c.path), .body = std::string(c.body_size, 'b')};
      req.timeout = c.timeout;
      const auto started = std::chrono::steady_clock::now();
      rt.spawn(start_on_loop(&client, std::move(req), c, seen));
      ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
      auto error = finished.get();
      std::lock_guard lock(seen->m);
      EXPECT_FALSE(seen->other_thread);
      if (c.error) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), *c.error);
      } else {
        EXPECT_FALSE(error) << *error;
      }
      if (c.timeout) {
        // Less than the 2 s of /slow, so the limit must have ended the transfer and not the
        // answer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
      }
      EXPECT_EQ(seen->status, c.status);
      EXPECT_TRUE(seen->body.starts_with(c.body_prefix)) << seen->body;
      if (c.path == "/stream") {
        EXPECT_EQ(seen->body, c.body_prefix);
      }
      if (c.cancel_after) {
        // Equality shows that no further chunk was delivered once the callback had cancelled.
        EXPECT_EQ(seen->chunks, c.cancel_after);
      }
      seen->transfer.reset();
    }
  }
}

struct CallResult {
  unsigned status = 0;
  std::string body;
  // Counts the reads that brought bytes; the empty piece that marks the end is not one of them.
  std::size_t pieces = 0;
  std::optional<ClientError> error;
};

// Reads the whole answer, slowly when asked, or cancels after `cancel_after`
// pieces. With `ready_first` each read takes the bytes already there without
// waiting, and waits only when there are none.
Task<void> call_on_loop(const Client* client, Request req, bool slow, std::size_t cancel_after,
                        bool ready_first, std::shared_ptr<std::promise<CallResult>> done) {
  CallResult out;
  auto call = client->call(std::move(req));
  // The head comes before any body. If it fails there is nothing to read, so the error is reported
  // at once with the status still 0.
  auto head = co_await call->head();
  if (!head) {
    out.error = head.error();
    done->set_value(std::move(out));
    co_return;
  }
  out.status = head->status;
  for (;;) {
    if (slow) co_await http::sleep_for(5ms);
    // Three layers of outcome: no value means nothing was ready yet, an error inside means the
    // call failed, and an empty view means the body is complete.
    std::optional<std::expected<std::string_view, ClientError>> next;
    if (ready_first) next = call->read_ready();
    if (!next) next = co_await call->read();
    auto piece = std::move(*next);
    if (!piece) {
      out.error = piece.error();
      break;
    }
    if (piece->empty()) break;
    // The piece is only a view, so its bytes are copied out before the next read.
    out.body.append(*piece);
    // The loop goes on after cancelling, because the next read is what has to report the Cancelled
    // error. As the count starts at 1 here, cancel_after of 0 never matches.
    if (++out.pieces == cancel_after) call->cancel();
  }
  // Reached after a complete body as well as after a failed read; the call must count as ended in
  // both.
  EXPECT_TRUE(call->ended());
  done->set_value(std::move(out));
}

// The awaited form, driven by the task itself on its loop or queued from
// curl's transfer (which then pauses while the task reads slowly): every
// byte arrives in order, and a cancelled call ends with a Cancelled error.
TEST_F(ClientTest, AwaitedCallsDeliverEveryByteAtTheReadersPaceOrEndCancelled) {
  struct Case {
    const char* name;
    std::string method, path;
    std::size_t body_size;
    bool slow;
    std::size_t cancel_after;
    std::string body_prefix;
    std::optional<ClientError::Kind> error;
  };
  const Case cases[] = {
      {"small answer", "GET", "/echo/call", 0, false, 0, "GET /echo/call\n", {}},
      {"large answer read slowly", "POST", "/echo", 300 * 1024, true, 0, "POST /echo\n", {}},
      {"paced stream", "GET", "/stream", 0, false, 0, "part0;part1;part2;", {}},
      {"cancelled by the reader", "GET", "/endless", 0, false, 2, "part0;", ClientError::Kind::Cancelled},
  };
  http::Runtime rt(http::RuntimeOptions{1, 1});
  // Each case runs in all four combinations of where the call is driven and how it is read, and
  // must give the same result in each.
  for (const auto& [on_loop, ready_first] :
       {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}, std::pair{false, true}}) {
    auto options = direct();
    options.run_on_caller_loop = on_loop;
    auto client = Client::build(options).value();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (on_loop ? " on the loop" : " through curl") +
                   (ready_first ? ", ready bytes first" : ""));
      auto done = std::make_shared<std::promise<CallResult>>();
      auto finished = done->get_future();
      Request req{.method = c.method, .url = url(c.path), .body = std::string(c.body_size, 'b')};
      rt.spawn(call_on_loop(&client, std::move(req), c.slow, c.cancel_after, ready_first, done));
      ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
      const CallResult got = finished.get();
      if (c.error) {
        ASSERT_TRUE(got.error);
        EXPECT_EQ(got.error->kind(), *c.error);
      } else {
        EXPECT_FALSE(got.error) << *got.error;
        EXPECT_EQ(got.status, 200u);
      }
      EXPECT_TRUE(got.body.starts_with(c.body_prefix)) << got.body.substr(0, 80);
      // The echo's last line is the body sent.
      if (c.body_size > 0) {
        // For 300 KiB the text must end in a newline and exactly 307200 letters. If a single byte
        // were lost, the newline would no longer be in that place and the match would fail.
        EXPECT_TRUE(got.body.ends_with("\n" + std::string(c.body_size, 'b')));
      }
      if (c.path == "/stream") {
        EXPECT_EQ(got.body, c.body_prefix);
      }
    }
  }
}

// An upstream that frames its answers for keep-alive but closes each
// connection after one: the pooled connection it left behind is found dead
// when the next exchange uses it, and that exchange goes out again on a
// fresh one without the caller seeing a failure.
TEST(ClientLoop, AnUpstreamThatClosedAPooledConnectionIsRetriedOnAFreshOne) {
  test::FakeHttpServer upstream(
      [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  auto options = direct();
  options.run_on_caller_loop = true;
  auto client = Client::build(options).value();
  // A single I/O thread makes the three requests share one pool, so a later one can meet the
  // connection an earlier one left.
  http::Runtime rt(http::RuntimeOptions{1, 1});
  const LoopCase c{"keep-alive", "GET", "/x", 0, {}, false, 0, 200, "ok", {}};
  // The first round has no pooled connection to reuse; the second and third are the ones that can
  // meet a closed one. Each waits for the round before it to finish.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto seen = std::make_shared<LoopSeen>();
    auto finished = seen->done.get_future();
    Request req{.url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/x"};
    rt.spawn(start_on_loop(&client, std::move(req), c, seen));
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    auto error = finished.get();
    EXPECT_FALSE(error) << *error;
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->status, 200u);
    EXPECT_EQ(seen->body, "ok");
    seen->transfer.reset();
  }
  // Each request reached the upstream once.
  EXPECT_EQ(upstream.request_lines(), std::vector<std::string>(3, "GET /x HTTP/1.1"));
}

// The answer is read as the upstream ends it: a body that runs to the
// close, interim heads before the real one, chunks, a body or a head cut
// short, chunks that are not.
TEST(ClientLoop, AnswersEndAsTheUpstreamEndsThem) {
  struct Case {
    const char* name;
    std::string answer;
    unsigned status;  // 0: no head reached the caller
    // What the caller received before the end, also when that end is a failure.
    std::string body;
    bool failed;
  };
  // In the chunked case "3;n=1" brings abc and "2" brings de, the trailer is dropped, and abcde
  // remains. A length of 10 with only abc sent delivers those 3 bytes and then fails. "zz" is no
  // hexadecimal size, so that answer fails with no body at all, though its head has arrived.
  const Case cases[] = {
      {"body up to the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nall of it", 200,
       "all of it", false},
      {"interim heads first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, "abc", true},
      {"chunks with an extension and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;n=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       200, "abcde", false},
      {"chunks cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 200, "ab", true},
      {"a chunk size that is not one",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 200, "", true},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", 0, "", true},
      {"nothing at all", "", 0, "", true},
  };
  auto options = direct();
  options.run_on_caller_loop = true;
  auto client = Client::build(options).value();
  http::Runtime rt(http::RuntimeOptions{1, 1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has an upstream of its own, which gives the same bytes to any request. It holds c
    // by reference and goes away at the end of the round, before c does.
    test::FakeHttpServer upstream([&c](const std::string&) { return c.answer; });
    auto seen = std::make_shared<LoopSeen>();
    auto finished = seen->done.get_future();
    Request req{.url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/x"};
    const LoopCase call{c.name, "GET", "/x", 0, {}, false, 0, c.status, c.body, {}};
    rt.spawn(start_on_loop(&client, std::move(req), call, seen));
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    const auto error = finished.get();
    EXPECT_EQ(error.has_value(), c.failed) << (error ? error->message() : std::string());
    std::lock_guard lock(seen->m);
    EXPECT_EQ(seen->status, c.status);
    EXPECT_EQ(seen->body, c.body);
    seen->transfer.reset();
  }
}

// Two clients on one I/O thread call the same URL, one through the
// environment's proxy and one without: each keeps to its own rules, whichever
// went first.
TEST_F(ClientTest, ClientsOnOneLoopKeepTheirOwnProxyRulesForTheSameUrl) {
  test::TestServer proxy{routes()};
  ProxyEnv env;
  env.http = "127.0.0.1:" + std::to_string(proxy.port());
  ClientOptions via_options;
  via_options.proxy_env = env;
  via_options.run_on_caller_loop = true;
  auto via = Client::build(via_options).value();
  auto plain_options = direct();
  plain_options.run_on_caller_loop = true;
  auto plain = Client::build(plain_options).value();
  http::Runtime rt(http::RuntimeOptions{1, 1});
  const std::string target = url("/echo/same");
  // The second pair runs when both clients have already used the loop, so a connection or proxy
  // choice kept under the URL alone would show up as the wrong request form.
  for (const Client* client : {&plain, &via, &plain, &via}) {
    const bool proxied = client == &via;
    SCOPED_TRACE(proxied ? "through the proxy" : "direct");
    auto seen = std::make_shared<LoopSeen>();
    auto finished = seen->done.get_future();
    // The path stays empty because the request carries the full target and start_on_loop does not
    // read it from the case.
    const LoopCase c{"same url", "GET", "", 0, {}, false, 0, 200, "", {}};
    rt.spawn(start_on_loop(client, Request{.url = target}, c, seen));
    ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
    auto error = finished.get();
    EXPECT_FALSE(error) << *error;
    std::lock_guard lock(seen->m);
    // The proxy sees the absolute form; the upstream itself only the path.
    EXPECT_TRUE(seen->body.starts_with(proxied ? "GET " + target + "\n" : std::string("GET /echo/same\n")))
        << seen->body;
    seen->transfer.reset();
  }
}

TEST(ClientLifetime, DroppingTheLastClientInsideACallbackIsSafe) {
  test::TestServer server{routes()};
  std::promise<void> done;
  auto finished = done.get_future();
  {
    // Once this block ends, the copy captured by on_done is what keeps the client alive, so its
    // last reference can go while the client's own code is running that callback.
    auto client = std::make_shared<Client>(Client::build(direct()).value());
    StreamHandlers h;
    h.on_done = [client, &done](std::optional<ClientError>) mutable { done.set_value(); };
    // The returned transfer is not kept, and on_done must be called all the same.
    client->start({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/echo"}, std::move(h));
  }
  EXPECT_EQ(finished.wait_for(10s), std::future_status::ready);
}

// The upstream's answer, whole, as the caller's.
Task<Response> relay(const Client* client, std::string url) {
  auto call = client->call(Request{.url = std::move(url)});
  auto head = co_await call->head();
  // An upstream failure becomes a 502 with the error's text, so it reaches the test as a wrong
  // status with a readable body.
  if (!head) co_return Response::text(502, head.error().message());
  std::string body;
  for (;;) {
    auto piece = co_await call->read();
    if (!piece) co_return Response::text(502, piece.error().message());
    if (piece->empty()) break;
    body.append(*piece);
  }
  co_return Response::text(head->status, std::move(body));
}

// Reads that start behind other answers awaited on the same loop: calls
// waiting together each get their answer, and a keep-alive caller of a
// server on that loop gets each of its answers while a slow call waits.
TEST(ClientLoop, ReadsStartedBehindOtherAwaitedAnswersStillComplete) {
  // This server brings its own runtime, so its 2 s wait does not occupy the loop under test.
  test::TestServer upstream{routes()};
  const std::string base = "http://127.0.0.1:" + std::to_string(upstream.port());
  auto options = direct();
  options.run_on_caller_loop = true;
  auto client = Client::build(options).value();
  // The relaying server and the client's calls share this one loop: a read that blocked it would
  // hold up every connection below.
  http::Runtime rt(http::RuntimeOptions{1, 1});

  http::Router router;
  // The part after /relay/ becomes the upstream path, so /relay/echo/3 is fetched from /echo/3.
  router.route("GET", "/relay/{*rest}", [&client, base](http::Request req) {
    return relay(&client, base + "/" + std::string(req.param("rest").value_or("")));
  });
  router.route("GET", "/here", [](http::Request) { return http::ready(Response::text(200, "here")); });
  auto server = http::Server::bind(rt, {}).value();
  server->start(std::move(router));
  const auto port = server->port();

  // Holds an upstream answer awaited on the loop for two seconds.
  auto slow = std::async(std::launch::async, [&] {
    test::RawConn conn(port);
    conn.send("GET /relay/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    return conn.read_response(10s);
  });
  // Gives the slow request time to reach the upstream and be awaited on the loop before the others
  // start; about 1800 ms of its wait then remain.
  std::this_thread::sleep_for(200ms);

  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::optional<test::RawResponse>>> relayed;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each request a thread of its own, so the eight overlap. A deferred
    // one would not start until its result was asked for.
    relayed.push_back(std::async(std::launch::async, [port, i] {
      test::RawConn conn(port);
      conn.send("GET /relay/echo/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      return conn.read_response(10s);
    }));
  }
  // One connection carries all three requests, so each new read on it begins while other answers
  // are being awaited on the loop.
  test::RawConn keep(port);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(keep.send("GET /here HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto res = keep.read_response(10s);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, "here");
  }
  for (int i = 0; i < 8; ++i) {
    auto res = relayed[i].get();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->status, 200u);
    // The number in the path shows that each caller got its own answer and not one meant for
    // another call on the loop.
    EXPECT_NE(res->body.find("GET /echo/" + std::to_string(i)), std::string::npos) << res->body;
  }
  // None of them waited for the slow answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  auto late = slow.get();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body, "late");
  server.reset();
}

}  // namespace
}  // namespace tv4::http_client
