#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "server/routes.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"

namespace tv4::test {

// The desktop router with a chosen cloud base, login requirement and state.
struct AskServer {
  explicit AskServer(std::string cloud_base, bool login_required = false,
                     const std::function<void(state::DesktopState&)>& seed = {},
                     const std::function<void(app_state::AppState&)>& tune = {})
      : runtime(http::RuntimeOptions{2, 4}) {
    auto bound = http::Server::bind(runtime);
    if (!bound) throw std::runtime_error(bound.error().message());
    server = std::move(*bound);
    main::AppStateInputs in;
    in.data_dir = dir.path();
    in.ui_port = server->port();
    in.gateway_port = 15790;
    if (seed) seed(in.desktop_state);
    in.cloud =
        cloud_client::CloudClient::create(dir.path(), cloud_base, cloud_client::SecretLoader{}).value();
    state = main::make_app_state(std::move(in));
    state.login_required = login_required;
    // The own-endpoint scan of the relay text mode never looks at this machine.
    state.core->with([](app_state::CoreContext& c) {
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
    if (tune) tune(state);
    server->start(server::build_router(state));
  }
  ~AskServer() {
    state.shutdown->set();
    server.reset();
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::string request_text(const std::string& path, const nlohmann::json& body, bool token = true) const {
    const std::string b = body.dump();
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: " + host() +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (token) req += "x-tolvane-token: " + state.session_token + "\r\n";
    req += "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    return req;
  }
  std::optional<RawResponse> post(const std::string& path, const nlohmann::json& body,
                                  bool token = true) const {
    return raw_exchange(server->port(), request_text(path, body, token), std::chrono::seconds(60));
  }

  TempDir dir;
  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
  app_state::AppState state;
};

struct Frame {
  std::string event;
  std::string data;  // as sent
  nlohmann::json value;
};

inline std::vector<Frame> sse_frames(const std::string& body) {
  std::vector<Frame> out;
  std::size_t pos = 0;
  while (true) {
    const auto end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    const std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    Frame f;
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      auto nl = block.find('\n', line_start);
      if (nl == std::string::npos) nl = block.size();
      const std::string line = block.substr(line_start, nl - line_start);
      if (line.starts_with("event: ")) f.event = line.substr(7);
      if (line.starts_with("data: ")) f.data = line.substr(6);
      line_start = nl + 1;
    }
    f.value = nlohmann::json::parse(f.data, nullptr, false);
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace tv4::test
