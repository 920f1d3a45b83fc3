#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tv4::test {

// A loopback HTTP server on an ephemeral port for the client side of tests. It
// records each request head and answers with the bytes the handler returns;
// an empty answer closes the connection without a reply.
class FakeHttpServer {
 public:
  using Handler = std::function<std::string(const std::string& request_head)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // The request lines ("GET /x HTTP/1.1") seen so far.
  std::vector<std::string> request_lines() const;

  // A complete reply with Content-Length and Connection: close.
  static std::string reply(std::string_view status, std::string_view body = {},
                           std::string_view content_type = "application/json");

 private:
  void run();

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port that was free a moment ago, outside the range ports bound to 0 come from.
std::uint16_t free_loopback_port();

}  // namespace tv4::test
