#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "server/routes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace tv4::test {

// The desktop router served on an ephemeral port, with the state's UI port
// set to the bound one as start-up does.
struct DesktopServer {
  explicit DesktopServer(const std::string& cloud_base = "http://127.0.0.1:9")
      : runtime(http::RuntimeOptions{2, 4}) {
    auto bound = http::Server::bind(runtime);
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    main::AppStateInputs in;
    in.data_dir = dir.path();
    in.ui_port = server->port();
    in.gateway_port = 15790;
    in.cloud =
        cloud_client::CloudClient::create(dir.path(), cloud_base, cloud_client::SecretLoader{}).value();
    state = main::make_app_state(std::move(in));
    server->start(server::build_router(state));
  }
  ~DesktopServer() {
    state.shutdown->set();
    server.reset();
  }

  std::uint16_t port() const { return server->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  // One request with Host set to this server and "Connection: close".
  std::optional<RawResponse> request(const std::string& method, const std::string& target,
                                     const std::string& extra_headers = {}, const std::string& body = {}) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n" + extra_headers;
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return raw_exchange(port(), req);
  }

  TempDir dir;
  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
  app_state::AppState state;
};

}  // namespace tv4::test
