#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "local_gateway/headers.hpp"

namespace tv4::local_gateway {

struct UpstreamCall;

// The status and fields of an upstream answer.
struct UpstreamHead {
  int status = 0;
  HeaderList headers;
};

// One piece of an answer body: bytes, the clean end (empty data, `end` set),
// or a failure text.
struct BodyPiece {
  std::string data;
  bool end = false;
  std::optional<std::string> error;
};

// One upstream exchange, read by pulling: the transfer pauses while the
// reader does not keep up, so a slow caller holds back the upstream instead
// of filling memory. Callbacks run on the transport's own thread and should
// only hand the result over.
class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;
  // Once: the answer head, or the text of why none came.
  virtual void async_head(std::function<void(std::expected<UpstreamHead, std::string>)> done) = 0;
  // The next piece of the body; one read at a time.
  virtual void async_read(std::function<void(BodyPiece)> done) = 0;
  // Stops the transfer; pending callbacks are dropped.
  virtual void cancel() = 0;
};

class UpstreamTransport {
 public:
  virtual ~UpstreamTransport() = default;
  virtual std::shared_ptr<UpstreamExchange> start(const UpstreamCall& call) = 0;
};

struct TransportOptions {
  // False: never any proxy (loopback upstreams).
  bool use_env_proxy = true;
  long connect_timeout_seconds = 15;
};

// libcurl behind one multi handle on its own thread: many long streams at
// once without a thread each, connections pooled across exchanges.
std::expected<std::shared_ptr<UpstreamTransport>, std::string> make_curl_transport(TransportOptions options);

// The proxy for a URL from the environment (http_proxy/HTTP_PROXY,
// https_proxy/HTTPS_PROXY, then all_proxy/ALL_PROXY) and the no_proxy list;
// an empty proxy means none.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice env_proxy_for(std::string_view url);

// The URL with a non-ASCII host converted to its ASCII (punycode) form;
// nullopt when the host cannot be converted.
std::optional<std::string> ascii_host_url(std::string_view url);

}  // namespace tv4::local_gateway
