#include "main/cloud_client.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>

#include "common/random.hpp"
#include "http/message.hpp"
#include "local_gateway/state.hpp"

namespace tv4::main {

namespace {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (i + len <= s.size() && http::is_valid_utf8(s.substr(i, len))) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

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

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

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
      auto seed = trim(utf8_lossy(ss.str()));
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
  c.device_id_hash = sha256_hex(seed);
  c.account_id = "acct_" + c.device_id_hash.substr(0, 24);
  c.api_base = std::move(api_base);
  c.http = std::make_shared<const http_client::Client>(std::move(*short_client));
  c.http_stream = std::make_shared<const http_client::Client>(std::move(*long_client));
  if (load_secret) {
    auto token = load_secret("desktop_session_token");
    if (token && !trim(*token).empty()) c.desktop_session_token->set(*token);  // kept untrimmed
  }
  return c;
}

TelemetryHandle TelemetryHandle::create(std::string_view device_id_hash, bool enabled) {
  TelemetryHandle t;
  t.anon_device_id = sha256_hex("tolvane-telemetry-v1:" + std::string(device_id_hash));
  t.session_id = "ds_" + random::hex(24);
  t.enabled = std::make_shared<std::atomic<bool>>(enabled);
  t.queue = std::make_shared<Locked<std::deque<seam::BehaviorEventRecord>>>();
  t.wake = http::Signal::make();
  return t;
}

bool TelemetryHandle::has_queued() const {
  return queue->with([](const auto& q) { return !q.empty(); });
}

}  // namespace tv4::main
