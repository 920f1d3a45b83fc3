#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

// Small text helpers shared by the gateway's files.
namespace tv4::local_gateway {

std::string ascii_lower(std::string_view s);
using http::iequals;
// Trims blanks, tabs, CR and LF at both ends.
std::string_view trim(std::string_view s);
// Digits with one optional leading '+', nothing else; nullopt on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);
// Visible ASCII, blank and tab only (what a header value must be to be read as text).
bool is_visible_ascii(std::string_view s);

}  // namespace tv4::local_gateway
