#include "instance/ui_port.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using tv4::instance::probe_healthz;
using tv4::instance::read_ui_port;
using tv4::test::FakeHttpServer;

TEST(ReadUiPort, Table) {
  tv4::test::TempDir t;
  EXPECT_EQ(read_ui_port(t.path()), std::nullopt);  // missing
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"15791\n", 15791},
      {"  8080 \r\n", 8080},
      {"+8080", 8080},
      {"0\n", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"80 80", std::nullopt},
      {"", std::nullopt},
      {"port", std::nullopt},
      {"\xff"
       "80",
       std::nullopt},
  };
  for (const auto& c : cases) {
    tv4::test::write_file(t / "ui.port", c.text);
    EXPECT_EQ(read_ui_port(t.path()), c.want) << c.text;
  }
}

TEST(ProbeHealthz, OnlyStatus200IsHealthy) {
  struct Case {
    std::string reply;
    bool healthy;
  } cases[] = {
      {FakeHttpServer::reply("200 OK", "ok", "text/plain"), true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {FakeHttpServer::reply("204 No Content"), false},
      {FakeHttpServer::reply("503 Service Unavailable"), false},
      {"HTTP/2 200\r\n\r\n", false},
      {"", false},  // closed without an answer
  };
  for (const auto& c : cases) {
    FakeHttpServer server([&](const std::string&) { return c.reply; });
    EXPECT_EQ(probe_healthz(server.port()), c.healthy) << c.reply;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0], "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n");
  }
}

TEST(ProbeHealthz, FailsFastWithoutAServer) {
  EXPECT_FALSE(probe_healthz(0));
  EXPECT_FALSE(probe_healthz(tv4::test::free_loopback_port()));
  // A server that accepts but answers too late is not healthy, and the probe does not wait for it.
  FakeHttpServer slow([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return FakeHttpServer::reply("200 OK");
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_healthz(slow.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
