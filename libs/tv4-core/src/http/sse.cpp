/*
 * Turns JSON into whole replies or event frames; send_sse_event feeds the channel whose receiving
 * end sse_response streams as the body.
 */
#include "http/sse.hpp"

namespace tv4::http {

Response status_json_reply(unsigned status, const nlohmann::ordered_json& value) {
  std::string body;
  body.reserve(128);
  body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return Response::with_type(status, "application/json", std::move(body));
}

Response sse_response(BodyReceiver frames) {
  auto res = Response::streamed(200, "text/event-stream; charset=utf-8", std::move(frames));
  res.headers.set("Cache-Control", "no-cache");
  res.headers.set("x-accel-buffering", "no");
  return res;
}

// Compact JSON escapes line breaks inside strings, so one data line holds any value and the blank
// line ends the event. The name goes in unescaped and must contain no line break.
std::string sse_frame(std::string_view name, const nlohmann::ordered_json& data) {
  std::string out;
  out.reserve(128);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += data.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  out += "\n\n";
  return out;
}

void send_sse_event(const BodySender& frames, std::string_view name, const nlohmann::ordered_json& data) {
  frames.send(sse_frame(name, data));
}

}  // namespace tv4::http
