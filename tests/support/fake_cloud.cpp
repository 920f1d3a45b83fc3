#include "support/fake_cloud.hpp"

#include <thread>

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/server.hpp"
#include "seal/codec.hpp"
#include "seal/envelope.hpp"
#include "seal/primitives.hpp"
#include "seal/settings.hpp"
#include "support/cloud_private_keys.hpp"

namespace tv4::test {

namespace {

seal::Key32 key_from_hex(std::string_view hex) {
  auto raw = seal::hex_decode(hex);
  if (!raw || raw->size() != 32) throw std::invalid_argument("bad test key");
  return seal::to_array<32>(*raw);
}

std::expected<std::string, std::string> b64_field(const nlohmann::json& doc, const char* name,
                                                  std::size_t exact = 0) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::unexpected(fmt::format("missing `{}`", name));
  auto raw = seal::base64url_decode(it->get<std::string>());
  if (!raw) return std::unexpected(fmt::format("`{}`: {}", name, raw.error().message()));
  if (exact && raw->size() != exact)
    return std::unexpected(fmt::format("`{}` has {} bytes", name, raw->size()));
  return *raw;
}

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

CloudKeys CloudKeys::built_in() {
  const seal::Key32 secret = key_from_hex(kBuildSealSecretHex);
  auto signing = seal::SigningKey::from_seed(seal::view(key_from_hex(kBuildSigningSeedHex)));
  if (!signing) throw std::runtime_error("bad test signing seed");
  return CloudKeys{secret, seal::x25519_public_key(secret), std::move(*signing)};
}

CloudKeys CloudKeys::generate() {
  seal::Key32 secret{};
  seal::random_fill(secret.data(), secret.size());
  return CloudKeys{secret, seal::x25519_public_key(secret), seal::SigningKey::generate()};
}

std::string CloudKeys::seal_public_hex() const { return seal::hex_encode(seal::view(seal_public)); }
std::string CloudKeys::verifying_key_hex() const { return signing.verifying_key().hex(); }

std::expected<OpenedRequest, std::string> open_request(const CloudKeys& keys, std::string_view request_line,
                                                       std::string_view envelope_body) {
  auto doc = nlohmann::json::parse(envelope_body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::unexpected("body is not a JSON object");
  if (doc.value("v", nlohmann::json()) != 2) return std::unexpected("v is not 2");
  OpenedRequest out;
  if (!doc.contains("kid") || !doc["kid"].is_string()) return std::unexpected("missing `kid`");
  out.kid = doc["kid"].get<std::string>();
  if (!doc.contains("ts") || !doc["ts"].is_number_unsigned()) return std::unexpected("missing `ts`");
  out.ts = doc["ts"].get<std::uint64_t>();
  auto nonce = b64_field(doc, "nonce", 16);
  if (!nonce) return std::unexpected(nonce.error());
  auto enc = b64_field(doc, "enc", 32);
  if (!enc) return std::unexpected(enc.error());
  auto ct = b64_field(doc, "ct");
  if (!ct) return std::unexpected(ct.error());
  out.nonce = seal::to_array<16>(*nonce);
  out.enc = seal::to_array<32>(*enc);
  out.ct_digest = seal::sha256(*ct);

  auto shared = seal::x25519_shared_secret(keys.seal_secret, out.enc);
  if (!shared) return std::unexpected(shared.error().message());
  auto kn = seal::derive_key_nonce(out.nonce, *shared, out.enc, keys.seal_public, seal::kRequestLabel);
  if (!kn) return std::unexpected(kn.error().message());
  const std::string aad =
      seal::request_aad(out.kid, out.ts, out.nonce, out.enc, seal::canonical_request_line(request_line));
  auto plain = seal::aead_decrypt(kn->key, kn->nonce, aad, *ct);
  if (!plain) return std::unexpected(plain.error().message());
  out.plaintext = std::move(*plain);
  return out;
}

std::string seal_answer(const CloudKeys& keys, const OpenedRequest& request, const AnswerContent& answer) {
  seal::Nonce16 nonce{};
  seal::random_fill(nonce.data(), nonce.size());
  const std::uint64_t ts = answer.ts.value_or(now_seconds());
  const std::string header = seal::response_header(answer.status, answer.kid, ts, nonce, request.nonce,
                                                   request.enc, request.ct_digest);
  auto shared = seal::x25519_shared_secret(keys.seal_secret, request.enc);
  if (!shared) throw std::runtime_error(shared.error().message());
  auto kn = seal::derive_key_nonce(nonce, *shared, request.enc, keys.seal_public, seal::kResponseLabel);
  if (!kn) throw std::runtime_error(kn.error().message());
  auto ct = seal::aead_encrypt(kn->key, kn->nonce, header, answer.plaintext);
  if (!ct) throw std::runtime_error(ct.error().message());
  std::string sig = keys.signing.sign(header + *ct);
  if (answer.flip_signature_byte) sig[7] = static_cast<char>(sig[7] ^ 0x01);
  nlohmann::ordered_json out;
  out["v"] = 2;
  out["kid"] = answer.kid;
  out["ts"] = ts;
  out["nonce"] = seal::base64url_encode(seal::view(nonce));
  out["ct"] = seal::base64url_encode(*ct);
  out["sig"] = seal::base64url_encode(sig);
  return out.dump();
}

FakeCloud::Answer sealed(std::uint16_t status, std::string plaintext) {
  FakeCloud::Answer a;
  a.content.status = status;
  a.content.plaintext = std::move(plaintext);
  return a;
}

FakeCloud::Answer plain(std::uint16_t status, std::string body, std::string content_type) {
  FakeCloud::Answer a;
  a.content.status = status;
  a.content_type = std::move(content_type);
  a.raw_body = std::move(body);
  return a;
}

FakeCloud::Answer event_stream(std::vector<FakeCloud::StreamPart> parts, std::uint16_t status) {
  FakeCloud::Answer a;
  a.content.status = status;
  a.content_type = "text/event-stream";
  a.stream = std::move(parts);
  return a;
}

std::string sse(std::string_view name, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

struct FakeCloud::Impl {
  explicit Impl(Handler h, CloudKeys k) : handler(std::move(h)), keys(std::move(k)) {}

  http::Response answer(const http::Request& req) {
    Call call;
    call.method = req.method;
    call.path = req.path;
    call.headers = req.headers;
    call.body = req.body;
    PlainHandler plain_handler;
    {
      std::lock_guard lock(mutex);
      plain_handler = plain;
    }
    if (plain_handler) {
      if (auto res = plain_handler(call)) {
        std::lock_guard lock(mutex);
        calls.push_back(call);
        return std::move(*res);
      }
    }
    auto opened = open_request(keys, req.method + " " + req.target, req.body);
    if (opened) {
      call.opened = *opened;
    } else {
      call.open_error = opened.error();
    }
    {
      std::lock_guard lock(mutex);
      calls.push_back(call);
    }
    if (!opened) return http::Response::text(400, "cannot open: " + opened.error());
    Answer a = handler(call);
    if (a.stream) {
      auto [tx, rx] = http::body_channel();
      std::lock_guard lock(mutex);
      senders.emplace_back([tx = std::move(tx), parts = std::move(*a.stream)] {
        for (const auto& p : parts) {
          if (p.before) p.before();
          if (!p.bytes.empty()) tx.send(p.bytes);
        }
      });
      return http::Response::streamed(a.content.status, a.content_type, std::move(rx));
    }
    std::string body = a.raw_body ? *a.raw_body : seal_answer(keys, *opened, a.content);
    return http::Response::with_type(a.content.status, a.content_type, std::move(body));
  }

  Handler handler;
  PlainHandler plain;
  CloudKeys keys;
  mutable std::mutex mutex;
  std::vector<Call> calls;
  std::vector<std::thread> senders;  // of streamed answers; joined before the server goes
  http::Runtime runtime{http::RuntimeOptions{1, 1}};
  std::unique_ptr<http::Server> server;
};

FakeCloud::FakeCloud(Handler handler, CloudKeys keys)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(keys))) {
  auto server = http::Server::bind(impl_->runtime);
  if (!server) throw std::runtime_error("fake cloud cannot bind");
  impl_->server = std::move(*server);
  http::Router router;
  Impl* impl = impl_.get();
  router.fallback([impl](http::Request req) { return http::ready(impl->answer(req)); });
  impl_->server->start(std::move(router));
}

FakeCloud::~FakeCloud() {
  std::vector<std::thread> senders;
  {
    std::lock_guard lock(impl_->mutex);
    senders.swap(impl_->senders);
  }
  for (auto& t : senders) t.join();
  impl_->server->shutdown(std::chrono::milliseconds(200));
  impl_->server.reset();
  impl_->runtime.stop();
}

void FakeCloud::serve_plain(PlainHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->plain = std::move(handler);
}

std::string FakeCloud::base() const { return fmt::format("http://127.0.0.1:{}", port()); }
std::uint16_t FakeCloud::port() const { return impl_->server->port(); }
const CloudKeys& FakeCloud::keys() const { return impl_->keys; }
std::size_t FakeCloud::open_connections() const { return impl_->server->open_connections(); }
std::vector<FakeCloud::Call> FakeCloud::calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

}  // namespace tv4::test
