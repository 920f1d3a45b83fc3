#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "local_gateway/upstream.hpp"

namespace tv4::local_gateway {

inline constexpr std::string_view kFastModel = "claude-haiku-4-5";
inline constexpr std::uint64_t kDefaultCostMicro = 10'000;
inline constexpr std::uint64_t kContextBloatThreshold = 3'500'000;
inline constexpr std::size_t kMaxHealthWarnings = 64;

struct HealthWarning {
  std::string code;
  std::string message;
  std::uint64_t timestamp = 0;
  std::optional<std::uint64_t> payload_bytes;

  bool operator==(const HealthWarning&) const = default;
};

// {code, message, timestamp[, payload_bytes]} in that order.
nlohmann::ordered_json to_json(const HealthWarning& w);

struct UpstreamState {
  std::string status = "ok";
  GatewayUpstream active_upstream;
};

// The gateway's one shared record while it runs. Fields without a lock never
// change after creation.
struct LocalGatewayState {
  std::string token;
  std::string fast_model = std::string(kFastModel);
  // Proxies from the environment, for upstreams off this machine.
  std::optional<http_client::Client> client;
  // No proxy at all, for loopback upstreams.
  std::optional<http_client::Client> direct_client;

  mutable std::mutex upstream_mutex;
  UpstreamState upstream_state;

  std::atomic<std::uint64_t> daily_spent_micro{0};
  std::uint64_t default_cost_micro = kDefaultCostMicro;
  std::uint64_t context_bloat_threshold = kContextBloatThreshold;

  mutable std::mutex warnings_mutex;
  std::deque<HealthWarning> health_warnings;

  bool fast_tier_enabled = true;

  GatewayUpstream active_upstream() const;
};

void record_health_warning(LocalGatewayState& state, std::string code, std::string message,
                           std::optional<std::uint64_t> payload_bytes);
std::vector<HealthWarning> health_warnings(const LocalGatewayState& state);

// Makes the account's relay the active upstream (a BYOK one is replaced).
void apply_account(LocalGatewayState& state, const AccountRelayData& account);
// With an upstream: it becomes active as a custom one. Without: a custom
// active upstream falls back to the default upstream; any other stays.
void set_custom_upstream(LocalGatewayState& state, std::optional<GatewayUpstream> upstream);

// The body of GET /healthz: {status, daily_spent_micro, health_warnings}.
std::string healthz_body(const LocalGatewayState& state);

}  // namespace tv4::local_gateway
