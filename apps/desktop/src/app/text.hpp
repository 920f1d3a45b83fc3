#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.hpp"

namespace tv4::app {

// The variable's value when it is set and valid UTF-8; anything else counts as unset.
std::optional<std::string> env_utf8(const char* name);

// Strips Unicode white space from both ends of UTF-8 text: the one rule of
// the whole program.
using text::trim;

// Decimal 16-bit unsigned: an optional leading "+", then digits only.
std::optional<std::uint16_t> parse_u16(std::string_view text);

}  // namespace tv4::app
