#pragma once

// Only for sources that already build against toml++.
#include <toml++/toml.h>
#include <nlohmann/json.hpp>

namespace tv4::config_editor {

// Tables and inline tables as objects (keys ascending), arrays and arrays of
// tables as arrays, non-negative integers unsigned, non-finite floats as null,
// dates and times as their text.
nlohmann::json toml_item_to_json(const ::toml::node& node);

}  // namespace tv4::config_editor
