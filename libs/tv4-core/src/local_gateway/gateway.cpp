#include "local_gateway/gateway.hpp"

#include <fmt/format.h>

#include "http/server.hpp"
#include "http_client/client.hpp"
#include "local_gateway/token.hpp"
#include "local_gateway/url.hpp"

namespace tv4::local_gateway {

namespace {

constexpr std::chrono::seconds kConnectTimeout{15};

std::expected<http_client::Client, LocalGatewayError> build_client(http_client::ProxyMode proxy) {
  http_client::ClientOptions options;
  options.connect_timeout = kConnectTimeout;
  options.total_timeout = std::nullopt;  // long streams must not be cut
  options.proxy = proxy;
  auto client = http_client::Client::build(options);
  if (!client) return std::unexpected(LocalGatewayError::http_client(client.error().message()));
  return std::move(*client);
}

http::Task<http::Response> proxy_with(std::shared_ptr<LocalGatewayState> state, http::Request req, RouteKind kind,
                                      std::string path) {
  return proxy_request(std::move(state), std::move(req.method), std::move(req.headers), std::move(req.body),
                       GatewayRoute{kind, std::move(path)});
}

// Model lists are asked for with GET and without a body, also for HEAD.
http::Task<http::Response> list_with(std::shared_ptr<LocalGatewayState> state, http::Request req, RouteKind kind) {
  return proxy_request(std::move(state), "GET", std::move(req.headers), std::string(),
                       GatewayRoute{kind, "models"});
}

// The decoded rest of a Gemini path goes into the upstream URL; bytes that
// would change the URL's structure there (query, fragment, escapes, blanks,
// controls) are written escaped again.
std::string reencode_rest(std::string_view rest) {
  std::string out;
  out.reserve(rest.size());
  for (unsigned char c : rest) {
    if (c <= 0x20 || c >= 0x7f || c == '%' || c == '?' || c == '#') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

LocalGatewayHandle::LocalGatewayHandle(std::unique_ptr<http::Server> server, std::shared_ptr<LocalGatewayState> state)
    : server_(std::move(server)), state_(std::move(state)) {}
LocalGatewayHandle::LocalGatewayHandle(LocalGatewayHandle&&) noexcept = default;
LocalGatewayHandle& LocalGatewayHandle::operator=(LocalGatewayHandle&& other) noexcept {
  if (this != &other) {
    if (server_) server_->shutdown(std::chrono::seconds(1));
    server_ = std::move(other.server_);
    state_ = std::move(other.state_);
  }
  return *this;
}
LocalGatewayHandle::~LocalGatewayHandle() {
  if (server_) server_->shutdown(std::chrono::seconds(1));
}

std::uint16_t LocalGatewayHandle::port() const { return server_ ? server_->port() : 0; }
std::string LocalGatewayHandle::address() const { return fmt::format("127.0.0.1:{}", port()); }
void LocalGatewayHandle::stop() {
  if (server_) server_->begin_shutdown();
}

http::Task<http::Response> messages_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::Anthropic, "messages");
}
http::Task<http::Response> anthropic_models_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return list_with(std::move(state), std::move(req), RouteKind::Anthropic);
}
http::Task<http::Response> responses_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::OpenAi, "responses");
}
http::Task<http::Response> chat_completions_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::OpenAi, "chat/completions");
}
http::Task<http::Response> embeddings_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::OpenAi, "embeddings");
}
http::Task<http::Response> rerank_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::OpenAi, "rerank");
}
http::Task<http::Response> openai_models_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return list_with(std::move(state), std::move(req), RouteKind::OpenAi);
}
http::Task<http::Response> gemini_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  std::string rest = reencode_rest(req.param("rest").value_or(""));
  return proxy_with(std::move(state), std::move(req), RouteKind::Gemini, std::move(rest));
}
http::Task<http::Response> gemini_root_handler(std::shared_ptr<LocalGatewayState> state, http::Request req) {
  return proxy_with(std::move(state), std::move(req), RouteKind::Gemini, "");
}

http::Response healthz(const LocalGatewayState& state) {
  return http::Response::with_type(200, "application/json", healthz_body(state));
}

http::Router build_router(std::shared_ptr<LocalGatewayState> state) {
  using Fn = http::Task<http::Response> (*)(std::shared_ptr<LocalGatewayState>, http::Request);
  struct Entry {
    const char* method;  // nullptr: any
    const char* path;
    Fn handler;
  };
  static constexpr Entry kRoutes[] = {
      {"POST", "/v1/messages", &messages_handler},
      {"POST", "/anthropic/v1/messages", &messages_handler},
      {"POST", "/anthropic/messages", &messages_handler},
      {"POST", "/api/v1/messages", &messages_handler},
      {"GET", "/anthropic/v1/models", &anthropic_models_handler},
      {"POST", "/v1/responses", &responses_handler},
      {"POST", "/v1/chat/completions", &chat_completions_handler},
      {"POST", "/v1/embeddings", &embeddings_handler},
      {"POST", "/v1/rerank", &rerank_handler},
      {"POST", "/openai/v1/responses", &responses_handler},
      {"POST", "/openai/responses", &responses_handler},
      {"POST", "/openai/v1/chat/completions", &chat_completions_handler},
      {"POST", "/openai/chat/completions", &chat_completions_handler},
      {"POST", "/openai/v1/embeddings", &embeddings_handler},
      {"POST", "/openai/embeddings", &embeddings_handler},
      {"POST", "/openai/v1/rerank", &rerank_handler},
      {"POST", "/openai/rerank", &rerank_handler},
      {"GET", "/v1/models", &openai_models_handler},
      {"GET", "/openai/v1/models", &openai_models_handler},
      {nullptr, "/gemini/{*rest}", &gemini_handler},
      {nullptr, "/gemini", &gemini_root_handler},
  };
  http::Router router;
  router.route_sync("GET", "/healthz", [state](http::Request) { return healthz(*state); });
  for (const Entry& e : kRoutes) {
    auto handler = [state, fn = e.handler](http::Request req) { return fn(state, std::move(req)); };
    if (e.method == nullptr) {
      router.any(e.path, handler);
    } else {
      router.route(e.method, e.path, handler);
    }
  }
  return router;
}

std::expected<LocalGatewayHandle, LocalGatewayError> start(http::Runtime& runtime, LocalGatewayConfig config) {
  if (!config.local_token.starts_with(kTokenPrefix)) return std::unexpected(LocalGatewayError::invalid_token());
  auto client = build_client(http_client::ProxyMode::Environment);
  if (!client) return std::unexpected(client.error());
  auto direct = build_client(http_client::ProxyMode::None);
  if (!direct) return std::unexpected(direct.error());

  auto state = std::make_shared<LocalGatewayState>();
  state->token = std::move(config.local_token);
  state->fast_model = std::move(config.fast_model);
  state->client = std::move(*client);
  state->direct_client = std::move(*direct);
  state->upstream_state.active_upstream = std::move(config.active_upstream);
  state->context_bloat_threshold = config.context_bloat_threshold;
  state->fast_tier_enabled = config.fast_tier_enabled;

  http::ServerOptions options;
  options.port = config.port;
  options.body_limit = kBodyLimit;
  auto server = http::Server::bind(runtime, build_router(state), options);
  if (!server) return std::unexpected(LocalGatewayError::io(server.error().message()));
  (*server)->start();
  return LocalGatewayHandle(std::move(*server), std::move(state));
}

std::string bind_warning_line(std::uint16_t port, const LocalGatewayError& error) {
  return fmt::format("[Tolvane] warning: unable to bind local smart gateway on 127.0.0.1:{} ({}); continuing UI startup",
                     port, error.message());
}

}  // namespace tv4::local_gateway
