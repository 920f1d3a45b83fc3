#include "local_gateway/state.hpp"

#include <boost/url/parse.hpp>
#include <chrono>

#include "http/message.hpp"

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

bool is_loopback_url(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return false;
  std::string url =
      text.find("://") == std::string_view::npos ? "http://" + std::string(text) : std::string(text);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  std::string host(parsed->encoded_host());
  if (host.empty()) return false;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  host = http::to_lower(host);
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0" ||
         host.starts_with("127.");
}

}  // namespace tv4::local_gateway
