#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::instance {

// A blocking TCP connection to 127.0.0.1, enough for the short requests one
// instance of the application sends another.
class LoopbackConnection {
 public:
  static std::optional<LoopbackConnection> connect(std::uint16_t port, std::chrono::milliseconds timeout);

  LoopbackConnection(LoopbackConnection&& other) noexcept;
  LoopbackConnection& operator=(LoopbackConnection&&) = delete;
  ~LoopbackConnection();

  // Read and write time limits; failures are ignored.
  void set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // False when a write fails or accepts nothing; interrupted writes are repeated.
  bool send_all(std::string_view data);
  // One read of at most max bytes; none on a read error.
  std::optional<std::string> read_once(std::size_t max);
  // Reads until the peer closes, a read fails or times out, or max bytes arrived.
  std::string read_until_close(std::size_t max);

 private:
  explicit LoopbackConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tv4::instance
