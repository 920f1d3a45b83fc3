/*
 * Puts a real gateway between a test client and a mock upstream, both on loopback, and talks raw
 * HTTP to it. A Gateway starts the mock first, builds the upstream's base URLs from the mock's
 * port, then starts the gateway in front of it. send opens a fresh connection per request and
 * reads one reply, so a test can check that reply, what the mock recorded and the gateway's own
 * state.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/async.hpp"
#include "local_gateway/gateway.hpp"
#include "mock_upstream.hpp"
#include "support/raw_http.hpp"

namespace tv4::local_gateway::testing {

inline const std::string kToken = "tv4_loc_00112233445566778899aabbccddeeff";

// The gateway on a free port in front of a mock upstream on loopback. The
// gateway goes before the runtime.
struct Gateway {
  explicit Gateway(test::Responder responder = test::model_api_reply, std::string token = kToken)
      : mock(std::move(responder)) {
    upstream = GatewayUpstream{"Vendor",      mock.base() + "/anthropic", mock.base() + "/openai/v1",
                               "sk-upstream", mock.base() + "/gem/",      false};
    restart(std::move(token));
  }
  void restart(std::string token) {
    // The old gateway stops before the new one starts. The upstream is copied from the kept member
    // and stays the same, but the port may change; a failed start throws and leaves handle empty.
    handle.reset();
    LocalGatewayConfig config;
    config.local_token = std::move(token);
    config.active_upstream = upstream;
    config.port = 0;
    auto started = start(runtime, std::move(config));
    if (!started) throw std::runtime_error(started.error().message());
    handle.emplace(std::move(*started));
  }
  std::uint16_t port() const { return handle->port(); }
  LocalGatewayState& state() { return *handle->state(); }

  http::Runtime runtime;
  test::MockUpstream mock;
  GatewayUpstream upstream;
  std::optional<LocalGatewayHandle> handle;

  ~Gateway() { handle.reset(); }
};

// Request bytes with Host, Content-Length and Connection: close.
inline std::string request_bytes(std::string_view method, std::string_view target,
                                 const test::Fields& headers, std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  // A POST with an empty body still states a length of 0; a GET with an empty body states none.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += body;
  return out;
}

inline std::optional<test::RawResponse> send(std::uint16_t port, std::string_view method,
                                             std::string_view target,
                                             test::Fields headers = {{"x-api-key", kToken}},
                                             std::string_view body = "") {
  test::RawConn conn(port);
  if (!conn.ok() || !conn.send(request_bytes(method, target, headers, body))) return std::nullopt;
  // A HEAD reply has no body even if it states a length, so the reader has to be told.
  return conn.read_response(std::chrono::seconds(30), method == "HEAD");
}

}  // namespace tv4::local_gateway::testing
