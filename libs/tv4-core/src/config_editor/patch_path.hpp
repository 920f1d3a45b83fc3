#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"

namespace tv4::config_editor {

// Splits a dotted path ("env.ANTHROPIC_BASE_URL", "mcp.'a.b'.command") into
// its segments. Quotes (double or single) let a segment hold dots; inside them
// a backslash takes the next character literally. An empty segment or an
// unclosed quote fails with the invalid-path error holding the path as given.
std::expected<std::vector<std::string>, ConfigEditorError> parse_dotted_path(std::string_view path);

// A JSON Pointer when the trimmed path begins with "/" ("~1" is "/", "~0" is
// "~" in each segment), else a dotted path.
std::expected<std::vector<std::string>, ConfigEditorError> parse_patch_path(std::string_view path);

}  // namespace tv4::config_editor
