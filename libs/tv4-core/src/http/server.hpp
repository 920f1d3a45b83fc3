#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "fsio/io_error.hpp"
#include "http/async.hpp"
#include "http/router.hpp"

namespace tv4::http {

struct ServerOptions {
  std::uint16_t port = 0;                // 0: any free port
  std::size_t header_limit = 64 * 1024;  // request line and header fields
  std::size_t body_limit = 2 * 1024 * 1024;
  // Waiting for a request head, also between keep-alive requests.
  std::chrono::milliseconds read_timeout{60'000};
  // One write of a response or of one streamed chunk.
  std::chrono::milliseconds write_timeout{60'000};
  std::string body_limit_text = "Failed to buffer the request body: length limit exceeded";
};

struct ServerCore;

// An HTTP/1.1 server on 127.0.0.1 with one task per connection.
class Server {
 public:
  // Binds 127.0.0.1 at the port; serving starts with `start`, so the router
  // can be built knowing the bound port.
  static std::expected<std::unique_ptr<Server>, fsio::IoError> bind(Runtime& runtime,
                                                                    ServerOptions options = {});
  ~Server();  // stops at once; never destroy it on one of the runtime's threads

  std::uint16_t port() const;
  void start(Router router);
  // Graceful stop: no more connections are accepted, idle keep-alive
  // connections are closed, open requests and streams may finish.
  void begin_shutdown();
  // Ends every connection now, open streams included.
  void force_close();
  // Completes when every connection has ended after a shutdown began.
  Task<void> wait_closed();
  // Graceful stop, waiting at most `grace`, then force_close. Blocking; for
  // threads outside the runtime.
  void shutdown(std::chrono::milliseconds grace);
  std::size_t open_connections() const;

 private:
  explicit Server(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  std::shared_ptr<ServerCore> core_;
};

}  // namespace tv4::http
