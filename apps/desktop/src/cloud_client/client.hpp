#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/locked.hpp"
#include "http_client/client.hpp"

namespace tv4::cloud_client {

// Reads one slot of the credential vault; none when empty or unreadable.
using SecretLoader = std::function<std::optional<std::string>(std::string_view slot)>;

// The cached cloud session of the assistant; the token is used while
// `expires_at` (Unix seconds) lies more than 60 s ahead.
struct CloudSession {
  std::optional<std::string> token;
  std::int64_t expires_at = 0;
};

// Unix time in whole seconds; tests put in a clock of their own.
using UnixClock = std::function<std::int64_t()>;

// The cloud settings and the cloud state shared by every call; copies share
// the cells.
struct CloudClient {
  std::string device_id_hash;  // sha256 hex of the device seed
  std::string account_id;      // "acct_" + first 24 characters of device_id_hash
  // Without a trailing "/"; blank: cloud calls are disabled.
  std::string api_base;
  // Hex keys (and a key id) that replace the built-in ones; unset by start-up.
  std::optional<std::string> verifying_key_override;
  std::optional<std::string> seal_key_override;
  std::optional<std::string> seal_key_id_override;
  // For streamed assistant turns on `http_stream`.
  std::chrono::seconds stream_time_limit{60};
  // Server time minus local time in seconds, within ±86400; repaired by a clock_skew answer.
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<const http_client::Client> http;         // short requests
  std::shared_ptr<const http_client::Client> http_stream;  // long requests
  std::shared_ptr<app::Locked<CloudSession>> cached_session = std::make_shared<app::Locked<CloudSession>>();
  std::shared_ptr<app::Locked<std::optional<std::string>>> desktop_session_token =
      std::make_shared<app::Locked<std::optional<std::string>>>();
  // The session cache's clock; empty: the system clock.
  UnixClock clock;

  // Builds both clients and the device identity. Fails only when a client
  // cannot be built, which start-up treats as fatal.
  static std::expected<CloudClient, http_client::ClientError> create(const std::filesystem::path& data_dir,
                                                                     std::string api_base,
                                                                     const SecretLoader& load_secret);
  // The desktop session token comes from the credential vault in `vault_dir`.
  static std::expected<CloudClient, http_client::ClientError> create(const std::filesystem::path& data_dir,
                                                                     std::string api_base,
                                                                     const std::filesystem::path& vault_dir);
};

// The settings of the two clients for a cloud base: no proxy at all for a
// loopback base, the environment's proxies otherwise.
http_client::ClientOptions short_client_options(std::string_view api_base);
http_client::ClientOptions long_client_options(std::string_view api_base);

// The device seed of D/config/device_seed, made and written when missing or blank.
std::string load_or_create_device_seed(const std::filesystem::path& data_dir);

}  // namespace tv4::cloud_client
