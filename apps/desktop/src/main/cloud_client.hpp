#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http_client/client.hpp"
#include "main/locked.hpp"
#include "main/seams.hpp"

namespace tv4::main {

// Reads one slot of the credential vault; none when empty or unreadable.
using SecretLoader = std::function<std::optional<std::string>(std::string_view slot)>;

struct CloudClient {
  std::string device_id_hash;  // sha256 hex of the device seed
  std::string account_id;      // "acct_" + first 24 characters of device_id_hash
  std::string api_base;
  // Three texts the cloud operations fill in (names provisional, theirs to settle).
  std::optional<std::string> key_id;
  std::optional<std::string> server_public_key;
  std::optional<std::string> client_version;
  std::chrono::seconds time_limit{60};
  std::shared_ptr<std::atomic<std::int64_t>> counter = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<const http_client::Client> http;         // short requests
  std::shared_ptr<const http_client::Client> http_stream;  // long requests
  std::shared_ptr<Locked<std::optional<seam::CloudSession>>> cached_session =
      std::make_shared<Locked<std::optional<seam::CloudSession>>>();
  std::shared_ptr<Locked<std::optional<std::string>>> desktop_session_token =
      std::make_shared<Locked<std::optional<std::string>>>();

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

struct TelemetryHandle {
  std::string anon_device_id;  // sha256 hex of "tolvane-telemetry-v1:" + device_id_hash
  std::string session_id;      // "ds_" + 24 hex digits, new per process
  std::shared_ptr<std::atomic<bool>> enabled;
  std::shared_ptr<Locked<std::deque<seam::BehaviorEventRecord>>> queue;
  std::shared_ptr<http::Signal> wake;

  static TelemetryHandle create(std::string_view device_id_hash, bool enabled);
  bool has_queued() const;
};

// The relay probe: an immutable time limit; the probe itself belongs to the
// relay doctor.
struct RelayProbeFn {
  std::chrono::seconds limit{8};
};

}  // namespace tv4::main
