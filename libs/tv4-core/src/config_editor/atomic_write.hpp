#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config_editor/error.hpp"

namespace tv4::config_editor {

// Writes configuration text for another tool: drops a leading byte-order mark,
// keeps CRLF when at least half of the old file's line ends are CRLF, refuses
// to bake a translocated bundle path into a file that did not hold one, and
// replaces the file atomically. Returns the text as written.
std::expected<std::string, ConfigEditorError> write_file_atomic(const std::filesystem::path& path,
                                                                std::string_view text);

// write_file_atomic without the returned text.
std::expected<void, ConfigEditorError> save_text(const std::filesystem::path& path, std::string_view text);

// Writes the bytes unchanged through a 0600 temporary file in the target's
// directory, a full flush and a rename.
std::expected<void, ConfigEditorError> replace_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes);

bool is_app_translocation_path(std::string_view text);

}  // namespace tv4::config_editor
