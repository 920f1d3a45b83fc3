#include "support/fake_oidc.hpp"

#include <fmt/format.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "digest/digest.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "random/random.hpp"
#include "seal/codec.hpp"

namespace tv4::test {

namespace {

std::string s256(std::string_view verifier) {
  const std::string hex = digest::sha256_hex(verifier);
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return seal::base64url_encode(bytes);
}

std::string encode(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::map<std::string, std::string> single_values(std::string_view raw, std::string& refusal) {
  std::map<std::string, std::string> out;
  auto q = http::Query::parse(raw);
  if (!q) {
    refusal = q.error();
    return out;
  }
  for (const auto& [k, v] : q->pairs()) {
    if (!out.emplace(k, v).second) refusal = "repeated " + k;
  }
  return out;
}

}  // namespace

struct FakeOidc::Impl {
  struct Grant {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
  };

  std::string client_id;
  mutable std::mutex mutex;
  std::map<std::string, Grant> codes;
  std::set<std::string> tokens;
  std::vector<TokenCall> token_calls;
  std::optional<std::pair<std::uint16_t, std::string>> token_override;
  http::Runtime runtime{http::RuntimeOptions{1, 1}};
  std::unique_ptr<http::Server> server;

  Authorized authorize(std::string_view query) {
    std::string refusal;
    auto q = single_values(query, refusal);
    auto get = [&](const char* k) { return q.contains(k) ? q[k] : std::string(); };
    if (refusal.empty() && get("client_id") != client_id) refusal = "unknown client_id";
    if (refusal.empty() && get("response_type") != "code") refusal = "response_type must be code";
    if (refusal.empty() && get("scope") != "openid profile email") refusal = "unexpected scope";
    if (refusal.empty() && get("code_challenge_method") != "S256")
      refusal = "code_challenge_method must be S256";
    if (refusal.empty() && get("code_challenge").size() != 43)
      refusal = "code_challenge must be 43 characters";
    const std::string redirect = get("redirect_uri");
    if (refusal.empty() &&
        (!redirect.starts_with("http://127.0.0.1:") || !redirect.ends_with("/auth/callback")))
      refusal = "redirect_uri must be the loopback callback";
    if (refusal.empty() && get("state").empty()) refusal = "state missing";
    if (!refusal.empty()) return {std::nullopt, refusal};
    const std::string code = "code_" + random::hex(24);
    {
      std::lock_guard lock(mutex);
      codes[code] = Grant{client_id, redirect, get("code_challenge")};
    }
    return {redirect + "?code=" + encode(code) + "&state=" + encode(get("state")), {}};
  }

  http::Response token(const http::Request& req) {
    TokenCall call;
    call.content_type = std::string(req.headers.get("Content-Type").value_or(""));
    call.body = req.body;
    call.form = single_values(req.body, call.refusal);
    auto get = [&](const char* k) { return call.form.contains(k) ? call.form[k] : std::string(); };
    std::lock_guard lock(mutex);
    if (call.refusal.empty() && call.content_type != "application/x-www-form-urlencoded")
      call.refusal = "form encoding expected";
    if (call.refusal.empty() && get("grant_type") != "authorization_code") call.refusal = "grant_type";
    auto grant = codes.find(get("code"));
    if (call.refusal.empty() && grant == codes.end()) call.refusal = "unknown or used code";
    if (call.refusal.empty() && get("client_id") != grant->second.client_id) call.refusal = "client_id";
    if (call.refusal.empty() && get("redirect_uri") != grant->second.redirect_uri)
      call.refusal = "redirect_uri";
    if (call.refusal.empty() && s256(get("code_verifier")) != grant->second.challenge)
      call.refusal = "code_verifier does not match the challenge";
    if (grant != codes.end()) codes.erase(grant);  // one use, whatever happens
    token_calls.push_back(call);
    if (token_override)
      return http::Response::with_type(token_override->first, "application/json", token_override->second);
    if (!call.refusal.empty())
      return http::Response::with_type(
          400, "application/json",
          nlohmann::json{{"error", "invalid_grant"}, {"error_description", call.refusal}}.dump());
    const std::string access = "at_" + random::hex(32);
    tokens.insert(access);
    return http::Response::with_type(
        200, "application/json",
        nlohmann::json{
            {"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"id_token", "x.y.z"}}
            .dump());
  }
};

FakeOidc::FakeOidc(std::string client_id) : impl_(std::make_unique<Impl>()) {
  impl_->client_id = std::move(client_id);
  auto server = http::Server::bind(impl_->runtime);
  if (!server) throw std::runtime_error("fake OpenID provider cannot bind");
  impl_->server = std::move(*server);
  http::Router router;
  Impl* impl = impl_.get();
  router.route_sync("GET", "/authorize", [impl](http::Request req) {
    auto a = impl->authorize(req.query);
    if (!a.location) return http::Response::text(400, a.refusal);
    auto res = http::Response::empty(302);
    res.headers.set("Location", *a.location);
    return res;
  });
  router.route_sync("POST", "/token", [impl](http::Request req) { return impl->token(req); });
  impl_->server->start(std::move(router));
}

FakeOidc::~FakeOidc() {
  impl_->server->shutdown(std::chrono::milliseconds(200));
  impl_->server.reset();
  impl_->runtime.stop();
}

std::string FakeOidc::base() const { return fmt::format("http://127.0.0.1:{}", impl_->server->port()); }
const std::string& FakeOidc::client_id() const { return impl_->client_id; }
FakeOidc::Authorized FakeOidc::authorize(std::string_view query) { return impl_->authorize(query); }

std::vector<FakeOidc::TokenCall> FakeOidc::token_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token_calls;
}

bool FakeOidc::issued(std::string_view access_token) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tokens.contains(std::string(access_token));
}

void FakeOidc::answer_token_with(std::uint16_t status, std::string body) {
  std::lock_guard lock(impl_->mutex);
  impl_->token_override.emplace(status, std::move(body));
}

}  // namespace tv4::test
