#pragma once
// Shrinking an agent tool result to the per-result budget by a rule of its
// own kind. Sizes are characters of the compact JSON text, not bytes.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace tv4::agent::redact {

inline constexpr std::size_t kResultBudget = 8000;

// Characters of the compact serialisation; SIZE_MAX when it cannot be serialised.
std::size_t result_size(const nlohmann::json& value);
// Only acts when the value is over the budget; may replace it by the
// "result_too_large" error value.
void fit_result(nlohmann::json& value);

}  // namespace tv4::agent::redact
