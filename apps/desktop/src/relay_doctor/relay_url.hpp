#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/desktop_state.hpp"

namespace tv4::relay_doctor {

// The one error code of relay URL handling.
inline constexpr std::string_view kInvalidUrl = "byok.invalid_url";

// A trimmed http or https URL with a host, without user name, password,
// query and fragment: scheme, "://", origin host, optional non-default
// port, path ("/" when empty). The error is kInvalidUrl.
std::expected<std::string, std::string> parse_relay_url(std::string_view text);

// The path without trailing "/" and without one trailing "/v1" (any case).
std::string strip_v1_path(std::string_view path);

// Origin plus the path without "/v1": the form of Anthropic-style bases.
std::expected<std::string, std::string> normalize_relay_url(std::string_view text);
// Origin plus a path ending in "/v1": the form of OpenAI-style bases.
std::expected<std::string, std::string> normalize_relay_base(std::string_view text);

struct ByokBases {
  std::string anthropic_base;
  std::string openai_base;
  std::optional<state::RelayProfile> profile;  // the matched relay provider preset
};

// Both BYOK bases derived from the one URL the user entered.
std::expected<ByokBases, std::string> normalize_byok_endpoints(std::string_view endpoint);

}  // namespace tv4::relay_doctor

namespace tv4::relay_doctor {

// The URL with one trailing "." removed from a domain host; anything else
// comes back unchanged.
std::string drop_host_dot(std::string_view text);

// Carries something key-like: a key prefix, a credential query marker or a
// long run of mixed letters and digits.
bool looks_like_secret(std::string_view text);

// https with a host, or http towards a loopback host; no user or password.
bool url_scheme_ok(std::string_view text);
// A strict syntax check of its own, independent of the URL parser.
bool url_syntax_ok(std::string_view text, bool base);

// The value, when it may leave the machine in the provider context.
std::optional<std::string> shareable_base(const std::expected<std::string, std::string>& value);
std::optional<std::string> shareable_url(std::optional<std::string_view> value);

}  // namespace tv4::relay_doctor
