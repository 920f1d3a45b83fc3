/*
 * Checks the server-sent events of /api/events and the broadcast that feeds them. Streams are
 * opened on raw connections because they do not end by themselves, and the tests read until an
 * expected piece of text has come; refusals are short and go through the ordinary request helper.
 * Events sent through ui_events reach the open streams as frames, two counters in the state follow
 * how many streams are open, and the shutdown flag ends them. The last two tests use the broadcast
 * and the JSON form without a server.
 */
#include "server/events.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop_server.hpp"

namespace tv4::server {
namespace {

using namespace std::chrono_literals;

// Reads a stream until `needle` has arrived or the time is up.
std::string read_until(test::RawConn& c, std::string_view needle, std::chrono::milliseconds limit = 5s) {
  std::string all;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Searches all the text so far, so a needle split over two reads is still found. After a timeout
  // the partial text is returned, and callers have to look for the needle themselves. Bytes that
  // came in the same read after the needle are returned too and will not be seen by the next call.
  while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    all += c.read_some(200ms);
  return all;
}

// Calls cond at least once and then about every 5 ms, so a condition with side effects, such as
// sending an event, repeats them.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A client whose stream stays open as long as the object lives; destroying it drops the
// connection. extra must consist of whole header lines, each with its own line end.
struct Stream {
  Stream(test::DesktopServer& s, const std::string& query, const std::string& extra = {}) : conn(s.port()) {
    conn.send("GET /api/events" + query + " HTTP/1.1\r\nHost: " + s.host() + "\r\n" + extra + "\r\n");
  }
  test::RawConn conn;
};

TEST(UiEvents, GreetsAndPingsAtOnceAndCountsStreams) {
  test::DesktopServer s;
  const auto& t = s.state.session_token;
  {
    Stream app(s, "?token=" + t + "&shell=app");
    auto text = read_until(app.conn, ": ping\n\n", 3s);
    EXPECT_NE(text.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(text.find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
    EXPECT_NE(text.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(text.find("x-accel-buffering: no"), std::string::npos);
    auto greeting = text.find("event: connected\ndata: {\"ok\":true}\n\n");
    ASSERT_NE(greeting, std::string::npos) << text;
    // The greeting must come before the first ping.
    EXPECT_GT(text.find(": ping\n\n"), greeting);

    // The shell name is matched without regard to case, and the order of the parameters does not
    // matter. Four streams are open, but only app and upper count as app windows, hence 4 and 2
    // below; plain passes its token in a header and names no shell.
    Stream upper(s, "?shell=APP&token=" + t);
    Stream browser(s, "?token=" + t + "&shell=browser");
    Stream plain(s, "", "x-tolvane-token: " + t + "\r\n");
    // A receiver gets only events sent after it subscribed, so the streams have to be up before
    // the send below.
    for (auto* st : {&upper, &browser, &plain}) read_until(st->conn, ": ping\n\n");
    EXPECT_TRUE(wait_for([&] { return s.state.ui_streams->load() == 4; }));
    EXPECT_EQ(s.state.app_window_streams->load(), 2u);

    s.state.ui_events->send({app_state::UiPushEvent::AuthChanged{false}});
    const std::string frame =
        "event: ui_event\ndata: {\"event\":\"auth_changed\",\"authenticated\":false}\n\n";
    for (auto* st : {&app, &upper, &browser, &plain})
      EXPECT_NE(read_until(st->conn, frame).find(frame), std::string::npos);
  }
  // Gone clients are noticed only when frames can no longer be written.
  EXPECT_TRUE(wait_for([&] {
    // The first write to a closed connection can still succeed, so one event is not enough; each
    // round sends another until the writes fail and the count drops to 0.
    s.state.ui_events->send({app_state::UiPushEvent::StateUpdated{}});
    std::this_thread::sleep_for(20ms);
    return s.state.ui_streams->load() == 0;
  }));
  EXPECT_EQ(s.state.app_window_streams->load(), 0u);
}

TEST(UiEvents, AnswersRequestsWithoutTokenWithARetryHintAndRefusesOthers) {
  test::DesktopServer s;
  const auto& t = s.state.session_token;
  // Without a token, a request that has no Origin or a loopback one gets a complete, short answer
  // instead of an error. The retry value tells an EventSource to wait 60000 ms, one minute, before
  // it connects again.
  auto retry = s.request("GET", "/api/events?shell=app");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200u);
  EXPECT_EQ(retry->body, "retry: 60000\n\n");
  EXPECT_EQ(retry->header("Content-Type"), "text/event-stream; charset=utf-8");
  auto loopback_page = s.request("GET", "/api/events", "Origin: http://127.0.0.1:1234\r\n");
  ASSERT_TRUE(loopback_page);
  EXPECT_EQ(loopback_page->body, "retry: 60000\n\n");

  struct Case {
    std::string query;
    std::string headers;
    unsigned status;
  };
  // An empty Origin is not the same as none: it gives 401, not the retry hint. A foreign Origin
  // gives 403 even with the right token, a wrong token in the header is refused although the query
  // has the right one, and a token given twice is a bad request.
  const std::vector<Case> cases = {
      {"", "Origin: http://evil.example\r\n", 403},
      {"", "Origin: \r\n", 401},
      {"?token=wrong", "", 401},
      {"?token=" + t, "Origin: http://evil.example\r\n", 403},
      {"?token=" + t, "x-tolvane-token: wrong\r\n", 401},
      {"?token=" + t + "&token=" + t, "", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.headers);
    auto res = s.request("GET", "/api/events" + c.query, c.headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (c.status != 400) {
      EXPECT_EQ(res->body, "unauthorized loopback request");
    }
  }
  // Neither the refusals nor the retry hints may be counted as streams.
  EXPECT_EQ(s.state.ui_streams->load(), 0u);
}

TEST(UiEvents, ShutdownFlagEndsEveryStreamAndTheGracefulStopCompletes) {
  test::DesktopServer s;
  Stream a(s, "?token=" + s.state.session_token);
  Stream b(s, "?token=" + s.state.session_token + "&shell=app");
  read_until(a.conn, ": ping\n\n");
  read_until(b.conn, ": ping\n\n");
  s.state.shutdown->set();
  // The zero-length chunk that closes a chunked response: the server ended the stream in order and
  // did not just cut the connection.
  EXPECT_NE(read_until(a.conn, "0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  EXPECT_NE(read_until(b.conn, "0\r\n\r\n").find("0\r\n\r\n"), std::string::npos);
  // Staying under 900 ms shows that the stop finished because no stream was left, not because its
  // limit of 1 s ran out.
  auto start = std::chrono::steady_clock::now();
  s.server->shutdown(1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ(s.state.ui_streams->load(), 0u);
  EXPECT_EQ(s.state.app_window_streams->load(), 0u);
}

TEST(UiEvents, AStalledReceiverSkipsTheOldestEventsPastTheCapacity) {
  app_state::UiEventBroadcast events(app_state::kUiEventCapacity);
  auto wake = http::Signal::make();
  auto rx = events.subscribe(wake);
  // One event more than fits: of "0" to "64" the first is dropped. The receiver learns this from a
  // Lagged with skipped 1, then gets "1" to "64" in order, then Empty.
  for (int i = 0; i < 65; ++i) events.send({app_state::UiPushEvent::FocusTab{std::to_string(i)}});
  auto first = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<app_state::UiEventBroadcast::Lagged>(first));
  EXPECT_EQ(std::get<app_state::UiEventBroadcast::Lagged>(first).skipped, 1u);
  for (int i = 1; i < 65; ++i) {
    auto item = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<app_state::UiPushEvent>(item)) << i;
    EXPECT_EQ(std::get<app_state::UiPushEvent::FocusTab>(std::get<app_state::UiPushEvent>(item).kind).tab,
              std::to_string(i));
  }
  EXPECT_TRUE(std::holds_alternative<app_state::UiEventBroadcast::Empty>(rx.try_recv()));
  // A receiver made now sees only what comes after it.
  auto late = events.subscribe(wake);
  EXPECT_TRUE(std::holds_alternative<app_state::UiEventBroadcast::Empty>(late.try_recv()));
}

TEST(UiEvents, FramesAndEventJson) {
  // The ordered JSON keeps b before a. The line break in the value is written as an escape, so the
  // data stays on one line; a raw one would split the frame.
  EXPECT_EQ(http::sse_frame("step", nlohmann::ordered_json{{"b", 1}, {"a", "x\ny"}}),
            "event: step\ndata: {\"b\":1,\"a\":\"x\\ny\"}\n\n");
  EXPECT_EQ(app_state::UiPushEvent{app_state::UiPushEvent::LoginOk{"a@b.c"}}.to_json().dump(),
            "{\"event\":\"login_ok\",\"email\":\"a@b.c\"}");
  EXPECT_EQ(app_state::UiPushEvent{app_state::UiPushEvent::LoginError{"denied"}}.to_json().dump(),
            "{\"event\":\"login_error\",\"code\":\"denied\"}");
  EXPECT_EQ(app_state::UiPushEvent{app_state::UiPushEvent::FocusTab{"ask"}}.to_json().dump(),
            "{\"event\":\"focus_tab\",\"tab\":\"ask\"}");
  EXPECT_EQ(app_state::UiPushEvent{app_state::UiPushEvent::StateUpdated{}}.to_json().dump(),
            "{\"event\":\"state_updated\"}");
}

}  // namespace
}  // namespace tv4::server
