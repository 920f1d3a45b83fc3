#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::server {

// The body of POST /api/byok.
struct ByokPayload {
  std::string api_key;
  std::optional<std::string> endpoint;
  std::optional<std::string> anthropic_base;
  std::optional<std::string> openai_base;
};

std::expected<ByokPayload, http::Response> extract_byok_payload(const http::Request& req);

// The (Anthropic-style, OpenAI-style) bases of a save, from the trimmed
// non-blank URLs of the payload; the error is the plain-text refusal code.
std::expected<std::pair<std::string, std::string>, std::string> byok_base_pair_of(const ByokPayload& p);

// The URL's normalised text, or "byok.invalid_url".
std::expected<std::string, std::string> byok_endpoint_text(std::string_view text);

// POST /api/byok, DELETE /api/byok, POST /api/byok/probe.
http::Task<http::Response> save_byok(app_state::AppState state, http::Request req);
http::Task<http::Response> delete_byok(app_state::AppState state, http::Request req);
http::Task<http::Response> probe_byok(app_state::AppState state, http::Request req);

}  // namespace tv4::server
