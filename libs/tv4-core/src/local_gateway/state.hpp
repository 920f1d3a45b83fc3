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

#include "http_client/client.hpp"

namespace tv4::local_gateway {

inline constexpr std::string_view kTokenPrefix = "tv4_loc_";

struct GatewayUpstream {
  std::string name;
  std::string anthropic_base;
  std::string openai_base;
  std::string key;  // empty: no credential is sent
  std::optional<std::string> gemini_base;
  bool custom = false;
  bool operator==(const GatewayUpstream&) const = default;
};

struct HealthWarning {
  std::string code;
  std::string message;
  std::uint64_t timestamp = 0;  // seconds since the Unix epoch
  std::optional<std::uint64_t> payload_bytes;
  bool operator==(const HealthWarning&) const = default;
};

inline constexpr std::size_t kMaxHealthWarnings = 64;

// The gateway's one shared record; created once per run and shared by
// reference. Fields without a lock never change after creation.
struct LocalGatewayState {
  struct UpstreamState {
    std::string status = "ok";
    GatewayUpstream active_upstream;
  };

  std::string token;
  std::string fast_model = "claude-haiku-4-5";
  // For upstreams off the loopback interface (environment proxies) and on it (no proxy).
  std::shared_ptr<const http_client::Client> client;
  std::shared_ptr<const http_client::Client> direct_client;

  mutable std::mutex upstream_mutex;  // the account lock
  UpstreamState upstream_state;

  std::atomic<std::uint64_t> daily_spent_micro{0};
  std::uint64_t default_cost_micro = 10'000;
  std::uint64_t context_bloat_threshold = 3'500'000;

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

// Whether a URL (scheme optional) names a loopback host.
bool is_loopback_url(std::string_view text);

}  // namespace tv4::local_gateway
