#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace tv4::local_gateway {

// Header fields in arrival order; repeated names stay separate entries.
// Names compare case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The fields as the engine's server and client carry them: the proxy keeps
// them so from the caller to the upstream and back. Taken as a span where
// read, so that a braced list of fields still means a HeaderList.
using EngineFields = std::vector<http::Header>;
using EngineFieldView = std::span<const http::Header>;

// Either kind of field, read alike.
inline const std::string& field_name(const std::pair<std::string, std::string>& f) { return f.first; }
inline const std::string& field_name(const http::Header& f) { return f.name; }
inline const std::string& field_value(const std::pair<std::string, std::string>& f) { return f.second; }
inline const std::string& field_value(const http::Header& f) { return f.value; }

// The value of the first field with that name, or nullptr.
const std::string* find_header(const HeaderList& headers, std::string_view name);
const std::string* find_header(EngineFieldView headers, std::string_view name);

// True for a field name made of token characters only (RFC 9110).
bool is_valid_header_name(std::string_view name);
// True for a value without CR, LF, NUL or other control bytes but tab (bytes
// from 0x80 up are allowed, as in obs-text).
bool is_valid_header_value(std::string_view value);

}  // namespace tv4::local_gateway
