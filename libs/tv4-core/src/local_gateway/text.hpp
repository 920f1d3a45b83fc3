#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

// Small text helpers shared by the gateway's files.
namespace tv4::local_gateway {

using text::ascii_lower;
inline bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }
// Trims blanks, tabs, CR and LF at both ends.
std::string_view trim(std::string_view s);
// Digits with one optional leading '+', nothing else; nullopt on overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s);
// Visible ASCII, blank and tab only (what a header value must be to be read as text).
bool is_visible_ascii(std::string_view s);

}  // namespace tv4::local_gateway
