#pragma once

// The wire forms the desktop server and its streams share: JSON replies and
// server-sent events.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/channel.hpp"
#include "http/message.hpp"

namespace tv4::http {

// The value as compact JSON, invalid UTF-8 replaced, as application/json.
Response status_json_reply(unsigned status, const nlohmann::ordered_json& value);
// 200 with the event-stream headers; the body is the channel's chunks.
Response sse_response(BodyReceiver frames);
// "event: <name>\ndata: <compact json>\n\n"; dropped when the client is gone.
void send_sse_event(const BodySender& frames, std::string_view name, const nlohmann::ordered_json& data);
std::string sse_frame(std::string_view name, const nlohmann::ordered_json& data);

}  // namespace tv4::http
