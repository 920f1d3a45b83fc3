/*
 * Builds and recognises the failure object, judging by `kind` alone, so one without `code` or
 * `message` still counts.
 */
#include "agent/contract/error_value.hpp"

#include <string>

namespace tv4::agent::contract {

nlohmann::json error_value(std::string_view code, std::string_view message) {
  nlohmann::json v = nlohmann::json::object();
  v["code"] = std::string(code);
  v["kind"] = "error";
  v["message"] = std::string(message);
  return v;
}

nlohmann::json bad_args(std::string_view message) { return error_value("bad_args", message); }

bool is_error_value(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("kind");
  // The string test must come first, since get_ref throws on another type.
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "error";
}

}  // namespace tv4::agent::contract
