#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tv4::importers {

// The first non-blank string under one of `keys` (earlier keys first), at the
// top of the object or, failing that, inside "env", "config", "settings" or
// "options" at any depth; trimmed.
std::optional<std::string> lookup_nested_key(const nlohmann::json& value,
                                             std::span<const std::string_view> keys);

// A router provider's endpoint and key, wherever its settings nest them.
std::optional<std::string> find_base_url(const nlohmann::json& settings);
std::optional<std::string> find_provider_field(const nlohmann::json& settings);

// True only for a present value that is a loopback URL.
bool is_loopback_value(const std::optional<std::string>& value);

}  // namespace tv4::importers
