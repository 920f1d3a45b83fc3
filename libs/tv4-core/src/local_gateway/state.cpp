#include "local_gateway/state.hpp"

#include <chrono>

namespace tv4::local_gateway {

GatewayUpstream LocalGatewayState::active_upstream() const {
  std::lock_guard lock(upstream_mutex);
  return upstream_state.active_upstream;
}

std::vector<HealthWarning> LocalGatewayState::warnings() const {
  std::lock_guard lock(health_mutex);
  return health_warnings;
}

std::expected<std::shared_ptr<LocalGatewayState>, http_client::ClientError> make_state(
    std::string token, GatewayUpstream upstream) {
  http_client::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  auto proxied = http_client::Client::build(o);
  if (!proxied) return std::unexpected(proxied.error());
  o.proxy = http_client::ProxyMode::None;
  auto direct = http_client::Client::build(o);
  if (!direct) return std::unexpected(direct.error());
  auto s = std::make_shared<LocalGatewayState>();
  s->token = std::move(token);
  s->client = std::make_shared<const http_client::Client>(std::move(*proxied));
  s->direct_client = std::make_shared<const http_client::Client>(std::move(*direct));
  s->upstream_state.active_upstream = std::move(upstream);
  return s;
}

void record_health_warning(LocalGatewayState& state, std::string code, std::string message,
                           std::optional<std::uint64_t> payload_bytes) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
  std::lock_guard lock(state.health_mutex);
  state.health_warnings.push_back(
      {std::move(code), std::move(message), static_cast<std::uint64_t>(secs), payload_bytes});
  if (state.health_warnings.size() > kMaxHealthWarnings)
    state.health_warnings.erase(
        state.health_warnings.begin(),
        state.health_warnings.end() - static_cast<std::ptrdiff_t>(kMaxHealthWarnings));
}

}  // namespace tv4::local_gateway
