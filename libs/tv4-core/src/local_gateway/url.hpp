#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "local_gateway/loopback.hpp"
#include "local_gateway/upstream.hpp"

namespace tv4::local_gateway {

// Joins a base and a route path: trailing '/' off the base, leading '/' off
// the path, and "/v1/" between them unless the base already ends in "/v1".
std::string upstream_url(std::string_view base, std::string_view path);

// The Gemini URL for the captured rest of the path, or nullopt when the
// upstream has no usable Gemini base (absent or blank).
std::optional<std::string> gemini_url(const std::optional<std::string>& base, std::string_view rest);

// The host of an absolute URL (brackets of an IPv6 literal kept off), or
// nullopt when the text does not parse or has no host.
std::optional<std::string> url_host(std::string_view url);

// A custom upstream whose URL is not on the vendor's relay domains.
bool is_external_upstream(const GatewayUpstream& upstream, std::string_view url);

}  // namespace tv4::local_gateway
