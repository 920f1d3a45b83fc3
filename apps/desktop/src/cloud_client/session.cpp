#include "cloud_client/session.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "i18n/lang.hpp"
#include "text/text.hpp"

namespace tv4::cloud_client {

namespace {

constexpr std::string_view kSessionPath = "/v1/quill/session/init";
constexpr std::string_view kTurnPath = "/v1/quill/turn";
constexpr std::int64_t kReuseMargin = 60;
constexpr std::uint64_t kShortestLifetime = 121;
constexpr std::int64_t kFloorLifetime = 120;

CloudError unavailable(std::string message) { return {CloudErrorKind::Unavailable, std::move(message)}; }

// A string member of a JSON object reply, if the reply is one.
std::optional<std::string> string_member(std::string_view body, const char* key) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t expiry(std::int64_t now, std::uint64_t expires_in) {
  // Lifetimes of 2^63 s and more count as too short, as a signed reading would.
  const bool long_enough = expires_in >= kShortestLifetime &&
                           expires_in <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t lifetime = long_enough ? static_cast<std::int64_t>(expires_in) : kFloorLifetime;
  if (now > std::numeric_limits<std::int64_t>::max() - lifetime)
    return std::numeric_limits<std::int64_t>::max();
  return now + lifetime;
}

}  // namespace

std::int64_t unix_now(const CloudClient& client) {
  if (client.clock) return client.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> desktop_session_token(const CloudClient& client) {
  if (!client.desktop_session_token) return std::nullopt;
  auto token = client.desktop_session_token->get();
  if (!token || text::trim(*token).empty()) return std::nullopt;
  return token;
}

void set_desktop_session_token(const CloudClient& client, std::optional<std::string> token) {
  if (client.desktop_session_token) {
    if (token && !text::trim(*token).empty()) {
      client.desktop_session_token->set(std::move(token));
    } else {
      client.desktop_session_token->set(std::nullopt);
    }
  }
  clear_cloud_session(client);
}

void clear_cloud_session(const CloudClient& client) {
  if (client.cached_session) client.cached_session->set(CloudSession{});
}

http::Task<std::expected<std::string, CloudError>> session_init(CloudClient client) {
  const std::int64_t now = unix_now(client);
  if (client.cached_session) {
    auto cached = client.cached_session->with([&](const CloudSession& s) -> std::optional<std::string> {
      if (s.token && s.expires_at > now + kReuseMargin) return s.token;
      return std::nullopt;
    });
    if (cached) co_return *cached;
  }
  auto desktop_token = desktop_session_token(client);
  if (text::trim(client.api_base).empty())
    co_return std::unexpected(unavailable("cloud API base is disabled"));

  SessionInitRequest request;
  request.device_id_hash = client.device_id_hash;
  request.desktop_session_token = std::move(desktop_token);
  auto body = write_session_init_request(request);
  if (!body) {
    co_return std::unexpected(
        CloudError{CloudErrorKind::BadRequest,
                   fmt::format("failed to serialize request for {}: {}", kSessionPath, body.error())});
  }
  auto answer = co_await post_sealed_text(client, std::string(kSessionPath), std::move(*body), true);
  if (!answer) co_return std::unexpected(answer.error());

  if (answer->status == 401) {
    set_desktop_session_token(client, std::nullopt);
    co_return std::unexpected(
        CloudError{CloudErrorKind::LoginRequired,
                   string_member(answer->plaintext, "message").value_or("login required")});
  }
  if (answer->status == 404) {
    // A cloud without the session endpoint: a local token, asked for again next time.
    co_return "tv4_sess_" + client.device_id_hash.substr(0, 32);
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(unavailable(fmt::format("session/init returned HTTP {}", answer->status)));

  auto reply = read_session_init_response(answer->plaintext);
  if (!reply)
    co_return std::unexpected(unavailable(fmt::format("invalid session/init json: {}", reply.error())));
  if (client.cached_session)
    client.cached_session->set(CloudSession{reply->session_token, expiry(now, reply->expires_in)});
  co_return std::move(reply->session_token);
}

http::Task<std::expected<CloudTurnReply, CloudError>> quill_turn(
    CloudClient client, std::optional<std::string> target_app, std::string prompt, std::string lang,
    std::vector<ChatHistoryTurn> history, std::vector<std::string> detected_tools,
    std::optional<ProviderContext> provider_context, bool relay) {
  if (text::trim(client.api_base).empty()) co_return std::unexpected(unavailable("cloud API base disabled"));
  const std::string_view trimmed = text::trim(prompt);
  if (trimmed.empty()) co_return std::unexpected(CloudError{CloudErrorKind::BadRequest, "prompt is empty"});

  CloudQuillTurnRequest request;
  request.ui_lang = i18n::normalize_ui_lang(lang);
  request.intent_type = "diagnose";
  request.target_app = std::move(target_app);
  request.user_input = first_chars(trimmed, kPromptChars);
  request.os_summary.detected_tools = std::move(detected_tools);
  for (auto turn : history_window(history)) request.history.push_back(std::move(turn));
  request.relay_context = relay && !provider_context;
  request.provider_context = std::move(provider_context);

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) clear_cloud_session(client);
    auto session = co_await session_init(client);
    if (!session) co_return std::unexpected(session.error());
    request.session_token = std::move(*session);
    auto body = write_turn_request(request);
    if (!body) {
      co_return std::unexpected(
          CloudError{CloudErrorKind::BadRequest,
                     fmt::format("failed to serialize request for {}: {}", kTurnPath, body.error())});
    }
    auto answer = co_await post_sealed_text(client, std::string(kTurnPath), std::move(*body), false);
    if (!answer) co_return std::unexpected(answer.error());

    if (answer->status == 401) {
      if (string_member(answer->plaintext, "code") == "LOGIN_REQUIRED") {
        co_return std::unexpected(
            CloudError{CloudErrorKind::LoginRequired,
                       string_member(answer->plaintext, "message").value_or("login required")});
      }
      if (attempt == 0) continue;
      co_return std::unexpected(CloudError{CloudErrorKind::LoginRequired, "login required"});
    }
    if (answer->status >= 200 && answer->status <= 299) {
      auto reply = read_turn_response(answer->plaintext);
      if (!reply)
        co_return std::unexpected(unavailable(fmt::format("invalid quill/turn response: {}", reply.error())));
      CloudTurnReply out;
      out.reply = std::move(reply->reply);
      out.action = std::move(reply->action);
      out.kb_hits = kb_hits_from_references(std::move(reply->kb_references));
      out.suggested_ops = std::move(reply->suggested_ops);
      co_return out;
    }
    co_return std::unexpected(unavailable(fmt::format("quill/turn returned HTTP {}", answer->status)));
  }
  co_return std::unexpected(CloudError{CloudErrorKind::LoginRequired, "login required"});  // not reached
}

}  // namespace tv4::cloud_client
