#pragma once

// A plain HTTP/1.1 client on an I/O thread's own event loop, with a pool of
// keep-alive connections per loop: the outbound client's fast path for
// exchanges that need nothing else (no proxy, no TLS, no redirects, no time
// limit). Every callback runs on that loop; nothing crosses threads.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/async.hpp"
#include "http/message.hpp"

namespace boost::asio {
class io_context;
}

namespace tv4::http {

struct UpstreamRequest {
  std::string host;  // a name or an IP literal (IPv6 in brackets)
  std::uint16_t port = 80;
  std::string method;
  std::string target;  // origin form: path and query
  // Sent as given, except Host, Content-Length, Transfer-Encoding and Expect,
  // which are ours; names and values must already be checked.
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10'000};
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_timeout{90};
};

struct UpstreamFailure {
  enum class Kind { Connect, Timeout, Transfer, Cancelled };
  Kind kind;
  std::string text;
};

struct UpstreamCallbacks {
  // The final head (1xx heads are skipped).
  std::function<void(unsigned status, std::vector<Header> headers)> on_head;
  // False refuses the chunk for now: reading stops until `resume`, then the
  // same bytes are offered again.
  std::function<bool(std::string_view)> on_data;
  // Once, last; no failure on success.
  std::function<void(std::optional<UpstreamFailure>)> on_done;
};

// An exchange awaited by a task on the calling thread's loop: the task
// itself connects, sends and reads, so nothing is spawned and no callback
// runs. Dropping it before the end closes its connection.
class UpstreamCall {
 public:
  UpstreamCall(boost::asio::io_context& loop, UpstreamRequest&& request);
  ~UpstreamCall();
  UpstreamCall(const UpstreamCall&) = delete;
  UpstreamCall& operator=(const UpstreamCall&) = delete;

  // Connects (or takes a pooled connection), sends the request and reads the
  // final head (1xx heads are skipped).
  Task<std::optional<UpstreamFailure>> open();
  unsigned status() const;
  std::vector<Header>& headers();
  // The next body bytes, valid until the next read; empty at the end (the
  // connection is back in the pool then). With `wait` false only bytes
  // already received are parsed, and empty may mean none yet: see `ended`.
  Task<std::expected<std::string_view, UpstreamFailure>> read(bool wait = true);
  // The same without waiting, for bytes already received: nullopt when more
  // must be read first. Cheaper than a read when the answer is already in.
  std::optional<std::expected<std::string_view, UpstreamFailure>> read_ready();
  bool ended() const;
  // Any thread: ends the exchange; a wait under way fails as Cancelled.
  void cancel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;
  // Any thread. Ends the exchange; on_done reports Cancelled unless it already ended.
  virtual void cancel() = 0;
  // Any thread. Offers the refused chunk again.
  virtual void resume() = 0;
};

// The same exchange run by a task of its own, reporting through callbacks.
// Starts on `loop`, which must be the calling thread's own loop; no callback
// runs before this returns.
std::shared_ptr<UpstreamExchange> start_upstream(boost::asio::io_context& loop, UpstreamRequest request,
                                                 UpstreamCallbacks callbacks);

}  // namespace tv4::http
