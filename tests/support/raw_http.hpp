#pragma once

// A bare loopback HTTP/1.1 client for tests that must put exact bytes on the
// wire (odd Host headers, HTTP/1.0, slow readers) and watch when bytes arrive.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv4::test {

struct RawResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::optional<std::string> header(std::string_view name) const;
};

class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Bytes that arrive within `timeout` (at least one read when data is there);
  // empty on timeout or close.
  std::string read_some(std::chrono::milliseconds timeout);
  // One whole response (Content-Length, chunked or close-delimited).
  std::optional<RawResponse> read_response(std::chrono::milliseconds timeout, bool head_request = false);
  // True when the peer closed the connection within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Ends the sending side only: the peer sees the end, answers can still come.
  void shut_send();
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Sends the bytes on a new connection and reads one response.
std::optional<RawResponse> raw_exchange(std::uint16_t port, std::string_view bytes,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tv4::test
