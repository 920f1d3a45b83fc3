#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "http/server.hpp"

namespace tv4::test {

// A runtime with one server on an ephemeral loopback port; the server goes
// before the runtime.
struct TestServer {
  explicit TestServer(http::Router router, http::ServerOptions options = {}, http::RuntimeOptions rt = {})
      : runtime(rt) {
    auto bound = http::Server::bind(runtime, options);
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    server->start(std::move(router));
  }
  std::uint16_t port() const { return server->port(); }

  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
};

}  // namespace tv4::test
