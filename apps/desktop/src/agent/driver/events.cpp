/*
 * Sorts the keys of event data at every depth before sending, so equal data gives the same text
 * whatever order it was built in.
 */
#include "agent/driver/events.hpp"

#include <map>
#include <string>

#include "http/sse.hpp"

namespace tv4::agent::driver {

using nlohmann::ordered_json;

ordered_json sorted_keys(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& v : value) out.push_back(sorted_keys(v));
    return out;
  }
  if (!value.is_object()) return value;
  // Holds pointers into `value`, so subtrees are not copied just to be ordered.
  std::map<std::string, const ordered_json*> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.emplace(it.key(), &it.value());
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : keys) out[k] = sorted_keys(*v);
  return out;
}

void send_sorted_event(const http::BodySender& events, std::string_view name, const ordered_json& data) {
  http::send_sse_event(events, name, sorted_keys(data));
}

}  // namespace tv4::agent::driver
