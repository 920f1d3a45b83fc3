#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"
#include "config_editor/patch_entry.hpp"

namespace tv4::config_editor {

// Applies the entries in order to a YAML file line by line (dotted paths,
// block-style mappings) and writes the result once, if it is still exactly
// one YAML document.
std::expected<void, ConfigEditorError> patch_yaml(const std::filesystem::path& path,
                                                  const std::vector<PatchEntry>& entries);

struct YamlKeyLine {
  std::string key;     // quoted keys without their quotes, escapes as written
  std::size_t indent;  // leading spaces
  std::string rest;    // text after the colon
};

std::optional<YamlKeyLine> parse_yaml_key_line(std::string_view line);
// The comment of a key line's rest: from the first "#" outside quotes that
// starts the rest or follows a blank, trailing blanks removed.
std::optional<std::string> find_inline_comment(std::string_view rest);
// One past the last line of the block opened by the key line at `index`.
std::size_t yaml_block_end(const std::vector<std::string>& lines, std::size_t index);
// How a JSON value is written after "key: ": plain when it cannot be misread,
// else a JSON string; arrays and objects as compact JSON.
std::string yaml_scalar(const nlohmann::json& value);
// The lines for one key and value at `indent` spaces.
std::vector<std::string> emit_yaml_entry(std::size_t indent, std::string_view key,
                                         const nlohmann::json& value,
                                         const std::optional<std::string>& comment = std::nullopt);

}  // namespace tv4::config_editor
