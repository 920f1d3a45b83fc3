#include "importers/provider_settings.hpp"
#include "text/text.hpp"

#include <array>

#include "local_gateway/loopback.hpp"

namespace tv4::importers {

namespace {

constexpr std::array<std::string_view, 9> kBaseUrlKeys = {
    "base_url",           "baseUrl",         "api_base",       "apiBaseUrl", "endpoint", "url",
    "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL", "OPENAI_API_BASE"};
constexpr std::array<std::string_view, 7> kKeyFields = {
    "api_key",           "apiKey",        "token", "auth_token", "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_API_KEY", "OPENAI_API_KEY"};
constexpr std::array<std::string_view, 4> kContainers = {"env", "config", "settings", "options"};

}  // namespace

std::optional<std::string> lookup_nested_key(const nlohmann::json& value,
                                             std::span<const std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  for (std::string_view name : kContainers) {
    const auto it = value.find(name);
    if (it == value.end()) continue;
    if (auto found = lookup_nested_key(*it, keys)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> find_base_url(const nlohmann::json& settings) {
  return lookup_nested_key(settings, kBaseUrlKeys);
}

std::optional<std::string> find_provider_field(const nlohmann::json& settings) {
  return lookup_nested_key(settings, kKeyFields);
}

bool is_loopback_value(const std::optional<std::string>& value) {
  return value && local_gateway::is_loopback_url(*value);
}

}  // namespace tv4::importers
