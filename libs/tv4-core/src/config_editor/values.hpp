#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tv4::config_editor {

// Exactly one YAML document read into a JSON value with the YAML 1.2 core
// schema (so "yes" stays a string); nullopt for anything else.
std::optional<nlohmann::json> parse_yaml_value(std::string_view text);
// A TOML document's values: tables as objects, arrays of tables as arrays,
// non-finite floats as null, date-times as their text.
std::optional<nlohmann::json> parse_toml_value(std::string_view text);

}  // namespace tv4::config_editor
