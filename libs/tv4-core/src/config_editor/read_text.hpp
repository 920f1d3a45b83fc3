#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config_editor/error.hpp"

namespace tv4::config_editor {

// Reads a configuration file as UTF-8 text. nullopt when the file does not
// exist; a failed read, anything but a regular file (links followed), a file
// over 64 MiB or text that is not UTF-8 is the I/O error.
std::expected<std::optional<std::string>, ConfigEditorError> read_utf8_file(
    const std::filesystem::path& path);

}  // namespace tv4::config_editor
