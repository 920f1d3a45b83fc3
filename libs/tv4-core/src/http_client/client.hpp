#pragma once

// Outbound HTTP over libcurl. Every client drives its transfers from one curl
// multi handle on a thread of its own, so many long streams share a thread
// and the callers' threads never block inside curl.
//
// Deterministic by construction: proxies come from our own reading of the
// environment (taken when the client is built) and are set explicitly on each
// transfer; TLS is verified against the root certificates compiled into the
// program; bodies are never decompressed; redirects are followed only when
// asked; curl adds no Accept or Expect header of its own.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/async.hpp"
#include "http/message.hpp"
#include "http_client/proxy.hpp"

namespace tv4::http_client {

using http::Header;

class ClientError {
 public:
  enum class Kind { InvalidRequest, Build, Connect, Timeout, Transfer, Cancelled };
  ClientError(Kind kind, std::string text, std::vector<std::string> causes = {})
      : kind_(kind), text_(std::move(text)), causes_(std::move(causes)) {}
  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // What lies below the message, from the transport's own error code: curl's
  // texts do not always say that TLS failed, so that is written here.
  const std::vector<std::string>& causes() const { return causes_; }
  bool operator==(const ClientError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::vector<std::string> causes_;
};
std::ostream& operator<<(std::ostream& os, const ClientError& e);

enum class ProxyMode { Environment, None };

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // Whole exchange; none for long streams.
  std::optional<std::chrono::milliseconds> total_timeout;
  // Pooled connections idle longer than this are not reused.
  std::chrono::seconds idle_timeout{90};
  ProxyMode proxy = ProxyMode::Environment;
  // The variables to read; by default the process environment when the client is built.
  std::optional<ProxyEnv> proxy_env;
  // One proxy for every request, whatever `proxy` says: http, https, socks4,
  // socks4a, socks5 or socks5h; without a scheme an http proxy. Another
  // scheme fails the build.
  std::optional<std::string> fixed_proxy;
  bool follow_redirects = false;
  long max_redirects = 10;
  // Streams started on an I/O thread of the HTTP runtime run on that
  // thread's own event loop (its own connection pool), so the exchange never
  // crosses threads; elsewhere they run on the client's thread.
  bool run_on_caller_loop = false;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::optional<bool> follow_redirects;              // the client's setting when unset
  std::optional<std::chrono::milliseconds> timeout;  // the client's total limit when unset
  // Set by a caller that has checked every field already: each name a token,
  // each value free of CR, LF and NUL. They are then not checked again.
  bool fields_checked = false;
};

struct ResponseHead {
  unsigned status = 0;
  std::vector<Header> headers;  // as received, repeated ones kept
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;
};

// One running transfer started with Client::start.
class Transfer {
 public:
  virtual ~Transfer() = default;
  // Ends the transfer; on_done reports Cancelled unless it already finished.
  virtual void cancel() = 0;
  // Offers the refused chunk again after on_data returned false.
  virtual void resume() = 0;
};

// Called on the client's thread; they must not block and must not call send.
struct StreamHandlers {
  std::function<void(const ResponseHead&)> on_head;
  // False refuses the chunk for now: the transfer pauses and offers the same
  // bytes again after Transfer::resume.
  std::function<bool(std::string_view)> on_data;
  // Once, last; no error on success.
  std::function<void(std::optional<ClientError>)> on_done;
};

// One exchange awaited by a task of the HTTP runtime: the task takes the
// head, then the body a piece at a time, at its own pace (the transfer
// waits while the task does not read).
class Call {
 public:
  virtual ~Call() = default;
  // The final head.
  virtual http::Task<std::expected<ResponseHead, ClientError>> head() = 0;
  // The next body bytes, valid until the next read; empty at the end. With
  // `wait` false only bytes already received, and empty may mean none yet:
  // see `ended`.
  virtual http::Task<std::expected<std::string_view, ClientError>> read(bool wait = true) = 0;
  // Without waiting: the next bytes already received, or nullopt when there
  // are none yet. A read that needs no task when the answer is in.
  virtual std::optional<std::expected<std::string_view, ClientError>> read_ready() = 0;
  virtual bool ended() const = 0;
  // Any thread: ends the exchange; a wait under way fails as Cancelled.
  virtual void cancel() = 0;
};

// Once per process, before other threads start (also done by Client::build).
void global_init();

// On an I/O thread of the HTTP runtime: sets up that thread's own transfer
// loop now rather than at its first stream (see run_on_caller_loop).
void prepare_caller_loop();

class Client {
 public:
  static std::expected<Client, ClientError> build(ClientOptions options);

  // Blocking; for the blocking pool or other plain threads.
  std::expected<Response, ClientError> send(Request request) const;
  std::shared_ptr<Transfer> start(Request request, StreamHandlers handlers) const;
  // For a task of the HTTP runtime; with run_on_caller_loop a plain
  // exchange is driven by the task itself, on its loop.
  std::unique_ptr<Call> call(Request request) const;

  const ClientOptions& options() const;
  // The proxy a request to `url` would use, empty for a direct connection.
  std::optional<std::string> proxy_for_url(std::string_view url) const;

  struct Impl;
  struct Stopper;

 private:
  Client(std::shared_ptr<Impl> impl, std::shared_ptr<Stopper> stopper)
      : impl_(std::move(impl)), stopper_(std::move(stopper)) {}
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Stopper> stopper_;
};

// The URL with a non-ASCII host converted to its ASCII (punycode) form.
std::expected<std::string, ClientError> ascii_url(std::string_view url);

// True for a curl result code that means the TLS handshake or the
// certificate check failed.
bool is_tls_failure(int curl_code);

}  // namespace tv4::http_client

template <>
struct fmt::formatter<tv4::http_client::ClientError> : fmt::formatter<std::string_view> {
  auto format(const tv4::http_client::ClientError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
