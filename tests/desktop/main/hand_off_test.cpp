#include "main/hand_off.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "main/launcher.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using tv4::main::react_to_wake_reply;
using tv4::main::WakeReaction;
using tv4::test::FakeHttpServer;
using tv4::test::TempDir;
using tv4::test::write_file;
using Kind = WakeReaction::Kind;

struct Recorded {
  std::vector<std::string> opened;  // "url WxH"
  std::vector<int> activated;
  tv4::main::WindowActions actions() {
    return {
        .open = [this](const std::string& url, int w,
                       int h) { opened.push_back(url + " " + std::to_string(w) + "x" + std::to_string(h)); },
        .activate = [this](int pid) { activated.push_back(pid); }};
  }
};

TEST(WakePath, KeepsOnlySafeCharacters) {
  using tv4::main::wake_path_for_tab;
  EXPECT_EQ(wake_path_for_tab("ask"), "/api/window/wake?tab=ask");
  EXPECT_EQ(wake_path_for_tab("report&x=1"), "/api/window/wake?tab=reportx1");
  EXPECT_EQ(wake_path_for_tab("a-b:c_D9"), "/api/window/wake?tab=a-b:c_D9");
  EXPECT_EQ(wake_path_for_tab("x y\r\nHost: evil"), "/api/window/wake?tab=xyHost:evil");
  EXPECT_EQ(wake_path_for_tab("&?= /"), "/api/window/wake");
  EXPECT_EQ(wake_path_for_tab(""), "/api/window/wake");
  EXPECT_EQ(wake_path_for_tab("tä"), "/api/window/wake?tab=t");
}

TEST(WakeReply, Reactions) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string reply;
    WakeReaction want;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n\r\n", {}},
      {"HTTP/1.0 204 No Content\r\n\r\n", {}},
      {"HTTP/1.1 204", {}},
      {ok + R"({"action":"needs_launch"})", {Kind::OpenWindow}},
      {"HTTP/1.1 404 Not Found\r\n\r\n"
       R"({"action":"needs_launch"})",
       {Kind::OpenWindow}},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n", {Kind::OpenWindow}},
      {"", {Kind::OpenWindow}},
      {"garbage", {Kind::OpenWindow}},
      {ok + R"(  {"action":"focus_pid","pid":4242}  )", {Kind::Activate, 4242}},
      {"HTTP/1.0 200 OK\n\n"
       R"({"action":"focus_pid","pid":1})",
       {Kind::Activate, 1}},
      {ok + R"({"action":"focus_pid","pid":2147483647})", {Kind::Activate, 2147483647}},
      {ok + R"({"action":"focus_pid","pid":2147483648})", {}},
      {ok + R"({"action":"focus_pid","pid":0})", {}},
      {ok + R"({"action":"focus_pid","pid":-7})", {}},
      {ok + R"({"action":"focus_pid","pid":12.0})", {}},
      {ok + R"({"action":"focus_pid","pid":"12"})", {}},
      {ok + R"({"action":"focus_pid"})", {}},
      {ok + R"({"action":"focus_default_browser"})", {}},
      {ok + R"({"action":"native_woke"})", {}},
      {ok + R"({"action":"something_new"})", {}},
      {ok + R"({"action":7})", {}},
      {ok + R"({"other":"needs_launch"})", {}},
      {ok + R"(["needs_launch"])", {}},
      {ok + "not json", {}},
      {ok, {}},
      {"HTTP/1.1 200 OK", {}},
      // Invalid UTF-8 elsewhere in the body does not hide the action.
      {ok + "{\"action\":\"needs_launch\",\"x\":\"\xff\"}", {Kind::OpenWindow}},
  };
  for (const auto& c : cases) EXPECT_EQ(react_to_wake_reply(c.reply), c.want) << c.reply;
}

// The running instance as the launcher sees it: a server on the port named in
// D/ui.port, not on the port of the start options.
struct HandOff : ::testing::Test {
  TempDir t;
  Recorded rec;
  void run(std::uint16_t ui_port, std::string_view tab = "ask",
           std::optional<std::string> lang = std::nullopt) {
    tv4::main::hand_off_to_running_instance(t.path(), ui_port, tab, lang,
                                            tv4::server::window_size_for_tab(tab), rec.actions());
  }
};

TEST_F(HandOff, ShownWindowEndsTheHandOff) {
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("204 No Content");
  });
  write_file(t / "ui.port", " " + std::to_string(server.port()) + "\n");
  run(tv4::test::free_loopback_port());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  EXPECT_EQ(requests[0], "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(requests[1], "GET /api/window/wake?tab=ask HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_TRUE(rec.activated.empty());
}

TEST_F(HandOff, NeedsLaunchOpensAWindowOnTheRunningPort) {
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("404 Not Found", R"({"action":"needs_launch"})");
  });
  write_file(t / "ui.port", std::to_string(server.port()));
  run(1, "tray", "ru");
  EXPECT_EQ(server.request_lines().back(), "GET /api/window/wake?tab=tray HTTP/1.1");
  ASSERT_EQ(rec.opened.size(), 1u);
  EXPECT_EQ(rec.opened[0],
            "http://127.0.0.1:" + std::to_string(server.port()) + "/?tab=tray&lang=ru 356x510");
}

TEST_F(HandOff, FocusPidActivatesThatProcess) {
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return FakeHttpServer::reply("200 OK", R"({"action":"focus_pid","pid":31337})");
  });
  run(server.port(), "report&x=1");  // no ui.port: the start option's port is used
  EXPECT_EQ(server.request_lines().back(), "GET /api/window/wake?tab=reportx1 HTTP/1.1");
  EXPECT_EQ(rec.activated, std::vector<int>{31337});
  EXPECT_TRUE(rec.opened.empty());
}

TEST_F(HandOff, DroppedWakeOpensAWindow) {
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("200 OK", "ok", "text/plain");
    return std::string();  // connection closed without a reply
  });
  run(server.port(), "&&");
  EXPECT_EQ(server.request_lines().back(), "GET /api/window/wake HTTP/1.1");
  EXPECT_EQ(rec.opened, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(server.port()) +
                                                 "/?tab=&& 1180x760"});
}

TEST_F(HandOff, SilentInstanceStillGetsTheWakeAfterBoundedRetries) {
  // Health never answers 200; the wake is sent after the last probe anyway.
  FakeHttpServer server([](const std::string& head) {
    if (head.starts_with("GET /healthz ")) return FakeHttpServer::reply("503 Service Unavailable");
    return FakeHttpServer::reply("204 No Content");
  });
  const auto start = std::chrono::steady_clock::now();
  run(server.port());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto lines = server.request_lines();
  ASSERT_EQ(lines.size(), 102u);  // the first probe, 100 retries, the wake
  EXPECT_EQ(lines.back(), "GET /api/window/wake?tab=ask HTTP/1.1");
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_TRUE(rec.opened.empty());
}

TEST_F(HandOff, NoInstanceListeningOpensAWindow) {
  const auto port = tv4::test::free_loopback_port();
  run(port);
  EXPECT_EQ(rec.opened,
            std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/?tab=ask 1180x760"});
}

TEST(Launcher, UnstartableServerOpensTheWindowAtOnce) {
  TempDir t;
  Recorded rec;
  write_file(t / "ui.port", "4321\n");
  auto o = tv4::main::parse_start_options({"--lang=", "--tab=report"}, 9);
  const auto start = std::chrono::steady_clock::now();
  tv4::main::run_launcher(o, t.path(), {1180, 760}, t / "missing-executable", rec.actions());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));  // no health wait
  EXPECT_EQ(rec.opened, std::vector<std::string>{"http://127.0.0.1:4321/?tab=report&lang= 1180x760"});

  rec.opened.clear();
  tv4::main::run_launcher(o, t.path(), {1180, 760}, std::nullopt, rec.actions());
  EXPECT_EQ(rec.opened.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(t / "tolvane.lock"));
}

}  // namespace
