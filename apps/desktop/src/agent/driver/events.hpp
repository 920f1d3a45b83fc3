#pragma once
// The ask stream's events, their data with sorted keys.

#include <nlohmann/json.hpp>
#include <string_view>

#include "http/channel.hpp"

namespace tv4::agent::driver {

// Objects with their keys in ascending byte order, at every depth.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value);
// An event of the ask stream, its data with sorted keys.
void send_sorted_event(const http::BodySender& events, std::string_view name,
                       const nlohmann::ordered_json& data);

}  // namespace tv4::agent::driver
