#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tv4::test {

// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port: one request per
// connection, answers built by the handler from the request target.
class LoopbackHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Sent after the headers, before the body: a stalled transfer.
    std::chrono::milliseconds stall{0};
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit LoopbackHttpServer(Handler handler);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view target) const;
  // Requests seen for a target, and in all.
  int hits(const std::string& target) const;
  int total_hits() const;

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::map<std::string, int> hits_;
};

// A static file map: known targets answer 200 with their body, others 404.
LoopbackHttpServer::Handler serve_files(std::map<std::string, std::string> files);

}  // namespace tv4::test
