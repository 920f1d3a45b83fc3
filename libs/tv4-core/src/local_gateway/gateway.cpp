#include "local_gateway/gateway.hpp"

#include <fmt/format.h>

#include "http/server.hpp"
#include "http_client/client.hpp"
#include "local_gateway/token.hpp"
#include "local_gateway/url.hpp"

namespace tv4::local_gateway {

namespace {

// The decoded rest of a Gemini path goes into the upstream URL; every byte a
// URL path cannot carry as it is (query, fragment, escapes, blanks, controls,
// brackets, quotes ...) is written escaped again, so that the URL parses for
// the loopback and relay-domain checks.
std::string reencode_rest(std::string_view rest) {
  constexpr std::string_view kPathChars = "-._~!$&'()*+,;=:@/";
  std::string out;
  out.reserve(rest.size());
  for (unsigned char c : rest) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || kPathChars.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// What a route sends upstream besides the caller's fields.
enum class Upstream {
  Path,        // the method and body to the entry's path
  Models,      // GET without a body to the entry's path, also for HEAD
  GeminiRest,  // the method and body to the rest of the caller's path
};

struct Route {
  const char* method;  // nullptr: any
  const char* path;
  RouteKind kind;
  Upstream upstream;
  const char* upstream_path = "";
};

constexpr Route kRoutes[] = {
    {"POST", "/v1/messages", RouteKind::Anthropic, Upstream::Path, "messages"},
    {"POST", "/anthropic/v1/messages", RouteKind::Anthropic, Upstream::Path, "messages"},
    {"POST", "/anthropic/messages", RouteKind::Anthropic, Upstream::Path, "messages"},
    {"POST", "/api/v1/messages", RouteKind::Anthropic, Upstream::Path, "messages"},
    {"GET", "/anthropic/v1/models", RouteKind::Anthropic, Upstream::Models, "models"},
    {"POST", "/v1/responses", RouteKind::OpenAi, Upstream::Path, "responses"},
    {"POST", "/v1/chat/completions", RouteKind::OpenAi, Upstream::Path, "chat/completions"},
    {"POST", "/v1/embeddings", RouteKind::OpenAi, Upstream::Path, "embeddings"},
    {"POST", "/v1/rerank", RouteKind::OpenAi, Upstream::Path, "rerank"},
    {"POST", "/openai/v1/responses", RouteKind::OpenAi, Upstream::Path, "responses"},
    {"POST", "/openai/responses", RouteKind::OpenAi, Upstream::Path, "responses"},
    {"POST", "/openai/v1/chat/completions", RouteKind::OpenAi, Upstream::Path, "chat/completions"},
    {"POST", "/openai/chat/completions", RouteKind::OpenAi, Upstream::Path, "chat/completions"},
    {"POST", "/openai/v1/embeddings", RouteKind::OpenAi, Upstream::Path, "embeddings"},
    {"POST", "/openai/embeddings", RouteKind::OpenAi, Upstream::Path, "embeddings"},
    {"POST", "/openai/v1/rerank", RouteKind::OpenAi, Upstream::Path, "rerank"},
    {"POST", "/openai/rerank", RouteKind::OpenAi, Upstream::Path, "rerank"},
    {"GET", "/v1/models", RouteKind::OpenAi, Upstream::Models, "models"},
    {"GET", "/openai/v1/models", RouteKind::OpenAi, Upstream::Models, "models"},
    {nullptr, "/gemini/{*rest}", RouteKind::Gemini, Upstream::GeminiRest},
    {nullptr, "/gemini", RouteKind::Gemini, Upstream::Path},
};

http::Task<http::Response> forward(const std::shared_ptr<LocalGatewayState>& state, http::Request&& req,
                                   const Route& route) {
  std::string path = route.upstream == Upstream::GeminiRest ? reencode_rest(req.param("rest").value_or(""))
                                                            : std::string(route.upstream_path);
  if (route.upstream == Upstream::Models) {
    req.method = "GET";
    req.body.clear();
  }
  return proxy_request(state, std::move(req.method), std::move(req.headers), std::move(req.body),
                       GatewayRoute{route.kind, std::move(path)}, std::move(req.caller_gone));
}

}  // namespace

LocalGatewayHandle::LocalGatewayHandle(std::unique_ptr<http::Server> server,
                                       std::shared_ptr<LocalGatewayState> state)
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
void LocalGatewayHandle::stop_now() { server_.reset(); }

http::Response healthz(const LocalGatewayState& state) {
  return http::Response::with_type(200, "application/json", healthz_body(state));
}

http::Router build_router(std::shared_ptr<LocalGatewayState> state) {
  http::Router router;
  router.route_sync("GET", "/healthz", [state](http::Request) { return healthz(*state); });
  for (const Route& e : kRoutes) {
    // The request is moved once, into the exchange; the state is counted once, by it.
    auto handler = [state, route = &e](http::Request&& req) {
      return forward(state, std::move(req), *route);
    };
    if (e.method == nullptr) {
      router.any(e.path, handler);
    } else {
      router.route(e.method, e.path, handler);
    }
  }
  return router;
}

std::expected<LocalGatewayHandle, LocalGatewayError> start(http::Runtime& runtime,
                                                           LocalGatewayConfig config) {
  if (!config.local_token.starts_with(kTokenPrefix))
    return std::unexpected(LocalGatewayError::invalid_token());
  auto made = make_state(std::move(config.local_token), std::move(config.active_upstream));
  if (!made) return std::unexpected(LocalGatewayError::http_client(made.error().message()));
  std::shared_ptr<LocalGatewayState> state = std::move(*made);
  state->fast_model = std::move(config.fast_model);
  state->context_bloat_threshold = config.context_bloat_threshold;
  state->fast_tier_enabled = config.fast_tier_enabled;

  http::ServerOptions options;
  options.port = config.port;
  options.body_limit = kBodyLimit;
  auto server = http::Server::bind(runtime, options);
  if (!server) return std::unexpected(LocalGatewayError::io(server.error().message()));
  // The exchanges run on each I/O thread's own transfer loop: set them up
  // before the first caller comes rather than inside its request.
  runtime.on_each_io_thread(http_client::prepare_caller_loop);
  (*server)->start(build_router(state));
  return LocalGatewayHandle(std::move(*server), std::move(state));
}

std::string bind_warning_line(std::uint16_t port, const LocalGatewayError& error) {
  return fmt::format(
      "[Tolvane] warning: unable to bind local smart gateway on 127.0.0.1:{} ({}); continuing UI startup",
      port, error.message());
}

}  // namespace tv4::local_gateway
