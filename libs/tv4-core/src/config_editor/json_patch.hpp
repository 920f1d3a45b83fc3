#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "config_editor/error.hpp"
#include "config_editor/patch_entry.hpp"

namespace tv4::config_editor {

// Applies the entries in order to a JSON or JSONC file by splicing its text:
// only a touched value is re-rendered, a new property is added as the last one
// in its neighbours' style, and every other byte stays. A missing or blank
// file starts as "{}". The text is written once, at the end, with save_text;
// on any error nothing is written.
std::expected<void, ConfigEditorError> patch_json(const std::filesystem::path& path,
                                                  std::span<const PatchEntry> entries);

// The text step of patch_json: the entries applied to `text` (already free of
// a byte-order mark; blank text counts as "{}\n").
std::expected<std::string, ConfigEditorError> patch_json_text(std::string_view text,
                                                              std::span<const PatchEntry> entries);

}  // namespace tv4::config_editor
