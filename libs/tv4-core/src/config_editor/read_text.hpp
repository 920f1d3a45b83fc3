#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config_editor/error.hpp"

namespace tv4::config_editor {

bool is_valid_utf8(std::string_view s);

// Reads a configuration file as UTF-8 with a leading byte-order mark dropped.
// A missing file gives nullopt; unreadable bytes or invalid UTF-8 are I/O errors.
std::expected<std::optional<std::string>, ConfigEditorError> read_config_text(
    const std::filesystem::path& path);

}  // namespace tv4::config_editor
