#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tv4::test {

// One prepared answer of the fake relay.
struct RelayAnswer {
  std::string raw;  // the whole HTTP response as sent
  std::chrono::milliseconds delay{0};
  bool hang = false;  // read the request, then never answer

  static RelayAnswer status(unsigned code, std::string body = {}, std::string extra_headers = {});
};

// A relay on a loopback port: answers by request path from a table (404
// otherwise), records every request head, and serves one connection per
// thread so slow answers do not queue. With a certificate and key it speaks
// TLS only.
class FakeRelay {
 public:
  struct Tls {
    std::filesystem::path cert;
    std::filesystem::path key;
  };
  explicit FakeRelay(std::optional<Tls> tls = std::nullopt, std::uint16_t port = 0);
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  void set(const std::string& path, RelayAnswer answer);
  std::uint16_t port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requests() const;
  std::size_t connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd);

  std::optional<Tls> tls_;
  void* ssl_ctx_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::map<std::string, RelayAnswer> answers_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A forwarding HTTP proxy on loopback for absolute-form requests to loopback
// hosts. Records every request head it receives; when `refuse` is set it
// answers 502 to everything.
class FakeProxy {
 public:
  explicit FakeProxy(bool refuse = false, std::uint16_t port = 0);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Every forwarded request goes to this loopback port, whatever its URL says.
  void forward_to(std::uint16_t port) { upstream_ = port; }
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requests() const;
  std::size_t connections() const { return connections_; }

 private:
  void accept_loop();
  void serve(int fd);

  bool refuse_;
  std::atomic<std::uint16_t> upstream_{0};
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A self-signed certificate made with the openssl tool, for 127.0.0.1 unless
// other subject alternative names are given ("DNS:relay.test").
FakeRelay::Tls make_self_signed(const std::filesystem::path& dir,
                                const std::string& alt_names = "IP:127.0.0.1");

}  // namespace tv4::test
