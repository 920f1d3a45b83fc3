#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"

namespace tv4::config_editor {

// One prepared edit: set `value` at `path`, or remove the key when `value` is empty.
struct PatchEntry {
  std::string path;
  std::optional<nlohmann::json> value;

  bool is_removal() const { return !value.has_value(); }
  bool operator==(const PatchEntry&) const = default;
};

// Splits a dotted path: "." separates segments outside quotes; inside a quoted
// run (single or double) a backslash takes the next character literally.
std::expected<std::vector<std::string>, ConfigEditorError> parse_dotted_path(std::string_view path);

}  // namespace tv4::config_editor
