#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"
#include "config_editor/patch_entry.hpp"
#include "config_editor/toml_document.hpp"

namespace tv4::config_editor {

// Applies the entries in order to a TOML file through the format-preserving
// document and writes the result once, at the end. Paths are dotted paths.
std::expected<void, ConfigEditorError> patch_toml(const std::filesystem::path& path,
                                                  const std::vector<PatchEntry>& entries);

// The text step of patch_toml: the entries applied to `text` (already free of
// a byte-order mark; blank text is a new empty document).
std::expected<std::string, ConfigEditorError> patch_toml_text(std::string_view text,
                                                              const std::vector<PatchEntry>& entries);

// null becomes "", unsigned integers above the signed range become floats,
// arrays print as [a, b, c] and objects become inline tables in key order.
toml::Value json_to_toml_value(const nlohmann::json& value);

}  // namespace tv4::config_editor
