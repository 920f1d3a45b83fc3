#include "cloud_client/client.hpp"

#include <fstream>
#include <sstream>

#include "digest/digest.hpp"
#include "local_gateway/loopback.hpp"
#include "random/random.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"
#include "vault/vault.hpp"

namespace tv4::cloud_client {

namespace {

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string normalized_base(std::string_view base) {
  std::string b = trim(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

http_client::ProxyMode proxy_mode_for(std::string_view api_base) {
  auto b = normalized_base(api_base);
  return !b.empty() && local_gateway::is_loopback_url(b) ? http_client::ProxyMode::None
                                                         : http_client::ProxyMode::Environment;
}

}  // namespace

http_client::ClientOptions short_client_options(std::string_view api_base) {
  http_client::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(25);
  o.idle_timeout = std::chrono::seconds(90);
  o.proxy = proxy_mode_for(api_base);
  return o;
}

http_client::ClientOptions long_client_options(std::string_view api_base) {
  http_client::ClientOptions o;
  o.connect_timeout = std::chrono::seconds(6);
  o.total_timeout.reset();
  o.idle_timeout = std::chrono::seconds(20);
  o.proxy = proxy_mode_for(api_base);
  return o;
}

std::string load_or_create_device_seed(const std::filesystem::path& data_dir) {
  auto path = data_dir / "config" / "device_seed";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      auto seed = trim(text::decode_utf8_lossy(ss.str()));
      if (!seed.empty()) return seed;
    }
  }
  std::string seed = random::hex(64);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << seed;  // a failed write is ignored: the seed still serves this run
  return seed;
}

std::expected<CloudClient, http_client::ClientError> CloudClient::create(
    const std::filesystem::path& data_dir, std::string api_base, const SecretLoader& load_secret) {
  auto short_client = http_client::Client::build(short_client_options(api_base));
  if (!short_client) return std::unexpected(short_client.error());
  auto long_client = http_client::Client::build(long_client_options(api_base));
  if (!long_client) return std::unexpected(long_client.error());
  CloudClient c;
  auto seed = load_or_create_device_seed(data_dir);
  c.device_id_hash = digest::sha256_hex(seed);
  c.account_id = "acct_" + c.device_id_hash.substr(0, 24);
  c.api_base = normalized_base(api_base);
  c.http = std::make_shared<const http_client::Client>(std::move(*short_client));
  c.http_stream = std::make_shared<const http_client::Client>(std::move(*long_client));
  if (load_secret) {
    auto token = load_secret("desktop_session_token");
    if (token && !trim(*token).empty()) c.desktop_session_token->set(*token);  // kept untrimmed
  }
  return c;
}

std::expected<CloudClient, http_client::ClientError> CloudClient::create(
    const std::filesystem::path& data_dir, std::string api_base, const std::filesystem::path& vault_dir) {
  return create(data_dir, std::move(api_base), SecretLoader([&vault_dir](std::string_view slot) {
                  return vault::load_secret(vault_dir, slot);
                }));
}

}  // namespace tv4::cloud_client
