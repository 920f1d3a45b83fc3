#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv4::local_gateway {

// Header fields in arrival order; repeated names stay separate entries.
// Names compare case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first field with that name, or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);

// True for a field name made of token characters only (RFC 9110).
bool is_valid_header_name(std::string_view name);
// True for a value without CR, LF, NUL or other control bytes but tab (bytes
// from 0x80 up are allowed, as in obs-text).
bool is_valid_header_value(std::string_view value);

}  // namespace tv4::local_gateway
