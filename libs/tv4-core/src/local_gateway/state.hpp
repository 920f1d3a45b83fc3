#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "local_gateway/token.hpp"
#include "local_gateway/upstream.hpp"
#include "local_gateway/url.hpp"

namespace tv4::local_gateway {

inline constexpr std::string_view kFastModel = "claude-haiku-4-5";
inline constexpr std::uint64_t kDefaultCostMicro = 10'000;
inline constexpr std::uint64_t kContextBloatThreshold = 3'500'000;
inline constexpr std::size_t kMaxHealthWarnings = 64;

struct HealthWarning {
  std::string code;
  std::string message;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::optional<std::uint64_t> payload_bytes;

  bool operator==(const HealthWarning&) const = default;
};

// Clients of the same settings, each with a transfer thread of its own:
// exchanges are spread over them so that many parallel streams do not queue
// behind one thread. Connections are pooled per client.
class ClientPool {
 public:
  explicit ClientPool(std::vector<http_client::Client> clients) : clients_(std::move(clients)) {}
  const http_client::Client& pick() const {
    return clients_[next_.fetch_add(1, std::memory_order_relaxed) % clients_.size()];
  }
  std::size_t size() const { return clients_.size(); }
  // They all share these.
  const http_client::ClientOptions& options() const { return clients_.front().options(); }

 private:
  std::vector<http_client::Client> clients_;
  mutable std::atomic<std::size_t> next_{0};
};

// {code, message, timestamp[, payload_bytes]} in that order.
nlohmann::ordered_json to_json(const HealthWarning& w);

// The gateway's one shared record; created once per run and shared by
// reference. Fields without a lock never change after creation.
struct LocalGatewayState {
  struct UpstreamState {
    std::string status = "ok";
    GatewayUpstream active_upstream;
  };

  std::string token;
  std::string fast_model = std::string(kFastModel);
  // For upstreams off the loopback interface (environment proxies) and on it (no proxy).
  std::shared_ptr<const ClientPool> client;
  std::shared_ptr<const ClientPool> direct_client;

  mutable std::mutex upstream_mutex;  // the account lock
  UpstreamState upstream_state;

  std::atomic<std::uint64_t> daily_spent_micro{0};
  std::uint64_t default_cost_micro = kDefaultCostMicro;
  std::uint64_t context_bloat_threshold = kContextBloatThreshold;

  mutable std::mutex health_mutex;
  std::vector<HealthWarning> health_warnings;  // oldest first, at most 64

  bool fast_tier_enabled = true;

  // A copy of the active upstream, taken under the account lock.
  GatewayUpstream active_upstream() const;
  std::vector<HealthWarning> warnings() const;
};

// Builds the state with its two clients (connect limit 15 s, no overall
// limit; the second never uses a proxy).
std::expected<std::shared_ptr<LocalGatewayState>, http_client::ClientError> make_state(
    std::string token, GatewayUpstream upstream);

// Appends a warning with the current time and keeps the newest 64.
void record_health_warning(LocalGatewayState& state, std::string code, std::string message,
                           std::optional<std::uint64_t> payload_bytes);

// Makes the account's relay the active upstream (a BYOK one is replaced).
void apply_account(LocalGatewayState& state, const AccountRelayData& account);
// With an upstream: it becomes active as a custom one. Without: a custom
// active upstream falls back to the default upstream; any other stays.
void set_custom_upstream(LocalGatewayState& state, std::optional<GatewayUpstream> upstream);

// The body of GET /healthz: {status, daily_spent_micro, health_warnings}.
std::string healthz_body(const LocalGatewayState& state);

}  // namespace tv4::local_gateway
