#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "config_editor/read_text.hpp"

namespace tv4::config_editor {

// A configuration file's text with a leading byte-order mark dropped;
// nullopt when the file does not exist.
inline std::expected<std::optional<std::string>, ConfigEditorError> read_config(
    const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (text && *text && text->value().starts_with("\xEF\xBB\xBF")) text->value().erase(0, 3);
  return text;
}

}  // namespace tv4::config_editor
