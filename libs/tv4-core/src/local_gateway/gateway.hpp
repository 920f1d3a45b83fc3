#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "http/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "local_gateway/error.hpp"
#include "local_gateway/port.hpp"
#include "local_gateway/proxy_plan.hpp"
#include "local_gateway/state.hpp"

namespace tv4::http {
class Server;
}

// The local model gateway: a loopback HTTP server that checks the local token
// and relays Anthropic-, OpenAI- and Gemini-style requests to the active
// upstream, streaming the answers back.
namespace tv4::local_gateway {

// Larger request bodies are refused with 413 before any gateway code runs.
inline constexpr std::size_t kBodyLimit = 33'554'432;

struct LocalGatewayConfig {
  std::string local_token;
  GatewayUpstream active_upstream;
  std::string fast_model = std::string(kFastModel);
  // Always on 127.0.0.1; 0 picks a free port.
  std::uint16_t port = kDefaultGatewayPort;
  std::uint64_t context_bloat_threshold = kContextBloatThreshold;
  bool fast_tier_enabled = true;
};

// A running gateway. Dropping it stops the server gracefully (open exchanges
// get up to a second); do not drop it on one of the runtime's threads.
class LocalGatewayHandle {
 public:
  LocalGatewayHandle(std::unique_ptr<http::Server> server, std::shared_ptr<LocalGatewayState> state);
  LocalGatewayHandle(LocalGatewayHandle&&) noexcept;
  LocalGatewayHandle& operator=(LocalGatewayHandle&&) noexcept;
  ~LocalGatewayHandle();

  std::uint16_t port() const;
  // "127.0.0.1:<port>"
  std::string address() const;
  const std::shared_ptr<LocalGatewayState>& state() const { return state_; }
  // Stops accepting; open connections may finish.
  void stop();
  // Stops at once and ends the open connections, as the end of the runtime
  // would. Blocking like the destructor.
  void stop_now();

 private:
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<LocalGatewayState> state_;
};

// Builds the state and both HTTP clients, binds 127.0.0.1 at the port and
// serves the route table on the runtime.
std::expected<LocalGatewayHandle, LocalGatewayError> start(http::Runtime& runtime, LocalGatewayConfig config);

// The line start-up prints when the gateway cannot start.
std::string bind_warning_line(std::uint16_t port, const LocalGatewayError& error);

// The route table, every route sharing the state.
http::Router build_router(std::shared_ptr<LocalGatewayState> state);

// Token check, upstream choice, rewriting, and the answer streamed back.
// When `caller_gone` is set before the upstream's answer head arrives, the
// upstream transfer is cancelled.
http::Task<http::Response> proxy_request(std::shared_ptr<LocalGatewayState> state, std::string method,
                                         http::Headers headers, std::string body, GatewayRoute route,
                                         std::shared_ptr<http::Flag> caller_gone = nullptr);

http::Response healthz(const LocalGatewayState& state);

}  // namespace tv4::local_gateway
