#include "cloud_client/turn_stream.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "cloud_client/request.hpp"
#include "http/message.hpp"
#include "seal/envelope.hpp"
#include "seal/settings.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::cloud_client {

using nlohmann::json;

// What the transfer's callbacks (on the client's thread) share with the task
// that reads the answer. Dropping the last handle ends the transfer.
struct TurnStreamResponse::Body {
  std::mutex mutex;
  std::shared_ptr<http::Signal> signal = http::Signal::make();
  std::optional<http_client::ResponseHead> head;
  std::deque<std::string> chunks;
  std::optional<http_client::ClientError> failure;
  bool done = false;
  std::shared_ptr<http_client::Transfer> transfer;

  ~Body() {
    if (transfer) transfer->cancel();
  }
};

namespace {

CloudTurnError other(std::string message) { return {false, std::move(message)}; }

CloudTurnError gap_failure(std::chrono::milliseconds gap) {
  return other(fmt::format("the cloud sent nothing for {} (read gap)", gap_text(gap)));
}

// The transfer's callbacks hold the body weakly: the reader owns it.
http_client::StreamHandlers handlers_for(const std::shared_ptr<TurnStreamResponse::Body>& body) {
  std::weak_ptr<TurnStreamResponse::Body> weak = body;
  std::shared_ptr<http::Signal> signal = body->signal;
  http_client::StreamHandlers h;
  h.on_head = [weak, signal](const http_client::ResponseHead& head) {
    if (auto b = weak.lock()) {
      std::lock_guard lock(b->mutex);
      b->head = head;
    }
    signal->notify();
  };
  h.on_data = [weak, signal](std::string_view chunk) {
    if (auto b = weak.lock()) {
      std::lock_guard lock(b->mutex);
      b->chunks.emplace_back(chunk);
    }
    signal->notify();
    return true;
  };
  h.on_done = [weak, signal](std::optional<http_client::ClientError> error) {
    if (auto b = weak.lock()) {
      std::lock_guard lock(b->mutex);
      b->failure = std::move(error);
      b->done = true;
    }
    signal->notify();
  };
  return h;
}

// Waits until `ready` holds; false when the gap passed first.
template <class Pred>
http::Task<bool> wait_ready(std::shared_ptr<TurnStreamResponse::Body> body, ReadGap gap, Pred ready) {
  const auto deadline = gap ? std::optional(http::Clock::now() + *gap) : std::nullopt;
  while (true) {
    {
      std::lock_guard lock(body->mutex);
      if (ready(*body)) co_return true;
    }
    if (deadline) {
      if (!co_await body->signal->wait_until(*deadline)) {
        std::lock_guard lock(body->mutex);
        co_return ready(*body);
      }
    } else {
      co_await body->signal->wait_for(std::chrono::hours(1));
    }
  }
}

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> unsigned_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::string> string_member(const json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A JSON string without escapes or control characters, from just past its
// opening quote; none when it has either (the full reader handles those).
std::optional<std::string_view> plain_string(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return s.substr(start, i++ - start);
    if (c == '\\' || c < 0x20) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

// The common payload, an object of plain string members ({"text":"..."}),
// built without the general reader; anything else gives none. The result
// is what the general reader gives for the same text (a repeated key keeps
// its last value).
std::optional<json> flat_string_object(std::string_view s) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_json_ws(s[i])) ++i;
  };
  skip();
  if (i >= s.size() || s[i++] != '{') return std::nullopt;
  json out = json::object();
  skip();
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    while (true) {
      if (i >= s.size() || s[i++] != '"') return std::nullopt;
      auto key = plain_string(s, i);
      if (!key) return std::nullopt;
      skip();
      if (i >= s.size() || s[i++] != ':') return std::nullopt;
      skip();
      if (i >= s.size() || s[i++] != '"') return std::nullopt;
      auto value = plain_string(s, i);
      if (!value) return std::nullopt;
      out[std::string(*key)] = std::string(*value);
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        skip();
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::string gap_text(std::chrono::milliseconds gap) {
  if (gap.count() % 1000 == 0) return fmt::format("{}s", gap.count() / 1000);
  return fmt::format("{}ms", gap.count());
}

std::expected<void, CloudTurnError> EventStreamParser::push(std::string_view chunk) {
  std::size_t scan = buffer_.size();
  buffer_.append(chunk);
  std::size_t start = 0;
  const char* base = buffer_.data();
  while (scan < buffer_.size()) {
    const void* hit = std::memchr(base + scan, '\n', buffer_.size() - scan);
    if (!hit) break;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    if (nl - start > kSseLineLimit) return std::unexpected(other("sse line too long"));
    line(std::string_view(base + start, nl - start));
    start = nl + 1;
    scan = start;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kSseLineLimit) return std::unexpected(other("sse line too long"));
  return {};
}

void EventStreamParser::line(std::string_view raw) {
  std::string decoded;
  std::string_view text = raw;
  if (!text::is_valid_utf8(raw)) {
    decoded = text::decode_utf8_lossy(raw);
    text = decoded;
  }
  while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.empty()) {
    event_ = "message";
    return;
  }
  if (text.starts_with("event:")) {
    event_ = std::string(trim_ws(text.substr(6)));
    return;
  }
  if (!text.starts_with("data:")) return;
  const std::string_view data = trim_ws(text.substr(5));
  auto fast = flat_string_object(data);
  json value = fast ? std::move(*fast) : json::parse(data, nullptr, false);
  if (value.is_discarded() && event_ != "tool_call") return;
  handler_(event_, data, value);
}

TurnStreamResponse::TurnStreamResponse(unsigned status, std::vector<http::Header> headers,
                                       std::shared_ptr<Body> body)
    : status_(status), headers_(std::move(headers)), body_(std::move(body)) {}

std::optional<std::string_view> TurnStreamResponse::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (http::iequals(h.name, name)) return h.value;
  return std::nullopt;
}

http::Task<std::expected<TurnStreamResponse, CloudTurnError>> open_turn_stream(
    ReadGap gap, CloudClient context, std::shared_ptr<const http_client::Client> client, std::string path,
    std::expected<std::string, std::string> request_json) {
  if (text::trim(context.api_base).empty()) co_return std::unexpected(other("cloud API base disabled"));
  auto key = server_seal_key(context);
  if (!key) co_return std::unexpected(other(key.error().message));
  if (!request_json)
    co_return std::unexpected(other(fmt::format("failed to serialize stream req: {}", request_json.error())));
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t ts = now + context.clock_offset->load();
  auto sealed = seal::seal_request("POST " + path, *request_json, ts < 0 ? 0 : static_cast<std::uint64_t>(ts),
                                   key->key_id, key->key);
  if (!sealed)
    co_return std::unexpected(other(fmt::format("failed to seal stream request: {}", sealed.error())));
  if (!client) co_return std::unexpected(other(fmt::format("{} unreachable: no HTTP client", path)));

  http_client::Request req;
  req.method = "POST";
  req.url = context.api_base + path;
  req.headers.push_back({std::string(seal::kEnvelopeHeader), "2"});
  req.headers.push_back({"Content-Type", std::string(seal::kEnvelopeMediaType)});
  req.headers.push_back({"Accept", "text/event-stream"});
  req.body = std::move(sealed->body);

  auto body = std::make_shared<TurnStreamResponse::Body>();
  body->transfer = client->start(std::move(req), handlers_for(body));
  const bool arrived = co_await wait_ready(
      body, gap, [](const TurnStreamResponse::Body& b) { return b.head.has_value() || b.done; });
  if (!arrived) co_return std::unexpected(gap_failure(*gap));
  http_client::ResponseHead head;
  {
    std::lock_guard lock(body->mutex);
    if (!body->head) {
      const std::string why = body->failure ? body->failure->message() : "no answer";
      co_return std::unexpected(other(fmt::format("{} unreachable: {}", path, why)));
    }
    head = *body->head;
  }
  co_return TurnStreamResponse(head.status, std::move(head.headers), std::move(body));
}

http::Task<std::expected<std::optional<std::string>, CloudTurnError>> next_chunk_or_gap(
    std::shared_ptr<TurnStreamResponse::Body> body, ReadGap gap) {
  const bool ready = co_await wait_ready(
      body, gap, [](const TurnStreamResponse::Body& b) { return !b.chunks.empty() || b.done; });
  if (!ready) co_return std::unexpected(gap_failure(*gap));
  std::lock_guard lock(body->mutex);
  if (!body->chunks.empty()) {
    std::string chunk = std::move(body->chunks.front());
    body->chunks.pop_front();
    co_return std::optional<std::string>(std::move(chunk));
  }
  if (body->failure)
    co_return std::unexpected(other(fmt::format("stream read error: {}", body->failure->message())));
  co_return std::optional<std::string>();
}

http::Task<std::optional<json>> read_body_or_gap(std::shared_ptr<TurnStreamResponse::Body> body,
                                                 ReadGap gap) {
  const auto deadline = gap ? std::optional(http::Clock::now() + *gap) : std::nullopt;
  std::string all;
  while (true) {
    ReadGap left;
    if (deadline) {
      const auto now = http::Clock::now();
      if (now >= *deadline) co_return std::nullopt;
      left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now);
    }
    auto chunk = co_await next_chunk_or_gap(body, left);
    if (!chunk) co_return std::nullopt;
    if (!*chunk) break;
    all += **chunk;
  }
  json v = json::parse(all, nullptr, false);
  if (v.is_discarded()) co_return std::nullopt;
  co_return v;
}

std::optional<std::string> login_required_error(const std::optional<json>& body) {
  if (!body || string_member(*body, "code") != "LOGIN_REQUIRED") return std::nullopt;
  return string_member(*body, "message").value_or("login required");
}

http::Task<std::expected<void, CloudTurnError>> read_event_stream(
    std::shared_ptr<TurnStreamResponse::Body> body, ReadGap gap, EventHandler handler) {
  EventStreamParser parser(std::move(handler));
  while (true) {
    auto chunk = co_await next_chunk_or_gap(body, gap);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (!*chunk) co_return std::expected<void, CloudTurnError>();
    if (auto pushed = parser.push(**chunk); !pushed) co_return std::unexpected(pushed.error());
  }
}

std::string_view stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::ToolUse: return "tool_use";
    case StopReason::StepCap: return "step_cap";
    case StopReason::Budget: return "budget";
    case StopReason::Error: return "error";
    case StopReason::Unknown: break;
  }
  return "unknown";
}

CloudStreamLeg new_stream_leg() { return {}; }

CloudTraceEvent decode_trace_event(const json& payload) {
  CloudTraceEvent t;
  if (auto id = string_member(payload, "id")) t.id = *id;
  if (auto status = string_member(payload, "status")) t.status = *status;
  t.matched_count = unsigned_member(payload, "matched_count");
  if (payload.is_object()) {
    if (auto it = payload.find("titles"); it != payload.end() && it->is_array())
      for (const auto& item : *it)
        if (item.is_string()) t.titles.push_back(item.get<std::string>());
  }
  t.elapsed_ms = unsigned_member(payload, "elapsed_ms").value_or(0);
  return t;
}

std::optional<StopReason> decode_stop_reason(const json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
  }
  for (StopReason r :
       {StopReason::EndTurn, StopReason::ToolUse, StopReason::StepCap, StopReason::Budget, StopReason::Error})
    if (name == stop_reason_name(r)) return r;
  return StopReason::Unknown;
}

CloudLoopInfo decode_loop_info(const json& payload) {
  CloudLoopInfo info;
  info.loop_id = string_member(payload, "loop_id");
  if (payload.is_object()) {
    if (auto it = payload.find("stop"); it != payload.end()) info.stop = decode_stop_reason(*it);
  }
  if (auto legs = unsigned_member(payload, "legs_used"); legs && *legs < (1ull << 32))
    info.legs_used = static_cast<std::uint32_t>(*legs);
  return info;
}

bool is_valid_call_id(std::string_view id) {
  if (id.size() != 14 || !id.starts_with("c_")) return false;
  for (char c : id.substr(2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void decode_tool_call_event(CloudStreamLeg& leg, const json& payload) {
  std::optional<ToolCall> call;
  if (payload.is_object()) {
    auto id = payload.find("call_id");
    auto name = payload.find("name");
    if (id != payload.end() && id->is_string() && name != payload.end() && name->is_string()) {
      auto input = payload.find("input");
      call = ToolCall{id->get<std::string>(), name->get<std::string>(),
                      input == payload.end() ? json(nullptr) : *input};
    }
  } else if (payload.is_array() && (payload.size() == 2 || payload.size() == 3) && payload[0].is_string() &&
             payload[1].is_string()) {
    call = ToolCall{payload[0].get<std::string>(), payload[1].get<std::string>(),
                    payload.size() == 3 ? payload[2] : json(nullptr)};
  }
  const bool keep =
      call && is_valid_call_id(call->call_id) &&
      std::ranges::none_of(leg.tool_calls, [&](const ToolCall& c) { return c.call_id == call->call_id; });
  if (!keep) {
    if (leg.dropped_calls < std::numeric_limits<std::uint32_t>::max()) ++leg.dropped_calls;
    return;
  }
  leg.tool_calls.push_back(std::move(*call));
}

void apply_stream_event(CloudStreamLeg& leg, std::string_view event, std::string_view data, const json& value,
                        const std::function<void(const StreamUiEvent&)>& ui) {
  if (event == "tool_call") {
    decode_tool_call_event(leg, value);
  } else if (event == "trace") {
    if (ui) ui(StreamUiEvent(decode_trace_event(value)));
  } else if (event == "delta") {
    auto text = string_member(value, "text");
    if (!text || text->empty()) return;
    leg.text += *text;
    if (ui) ui(StreamUiEvent(std::move(*text)));
  } else if (event == "done") {
    const auto info = decode_loop_info(value);
    leg.loop_id = info.loop_id;
    leg.stop = info.stop;
    leg.legs_used = info.legs_used;
    // The strict reader sees the text itself: a repeated key makes the record invalid.
    auto response = read_turn_response(data);
    if (!response) return;
    leg.kb_hits = kb_hits_from_references(response->kb_references);
    leg.response = std::move(*response);
  }
}

std::expected<CloudStreamLeg, CloudTurnError> finish_sse_event(std::string_view stream_name,
                                                               CloudStreamLeg leg) {
  if (leg.response) return leg;
  const std::string_view trimmed = text::trim(leg.text);
  if (trimmed.empty()) return std::unexpected(other(fmt::format("{} ended without payload", stream_name)));
  CloudQuillTurnResponse r;
  r.reply = std::string(trimmed);
  r.action = "reply_only";
  leg.response = std::move(r);
  return leg;
}

}  // namespace tv4::cloud_client
