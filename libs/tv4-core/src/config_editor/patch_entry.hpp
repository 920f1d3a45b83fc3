#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tv4::config_editor {

// One prepared edit of a configuration file: a path (a JSON Pointer or a
// dotted path) and the value to set there, or no value to remove the key.
// Editors apply a list of them in order.
struct PatchEntry {
  std::string path;
  std::optional<nlohmann::json> value;

  static PatchEntry set(std::string path, nlohmann::json value) {
    return {std::move(path), std::move(value)};
  }
  static PatchEntry remove(std::string path) { return {std::move(path), std::nullopt}; }
  bool is_removal() const { return !value.has_value(); }
  bool operator==(const PatchEntry&) const = default;
};

}  // namespace tv4::config_editor
