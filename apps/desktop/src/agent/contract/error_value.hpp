#pragma once
// The one shape in which agent tools and the driver report a failure to the
// cloud assistant: {"code", "kind": "error", "message"}.

#include <nlohmann/json.hpp>
#include <string_view>

namespace tv4::agent::contract {

// Keys are kept sorted, so the value serialises as code, kind, message.
nlohmann::json error_value(std::string_view code, std::string_view message);
nlohmann::json bad_args(std::string_view message);

// True for a value of that shape (an object whose `kind` is "error").
bool is_error_value(const nlohmann::json& value);

}  // namespace tv4::agent::contract
