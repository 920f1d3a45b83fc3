#include "server/ops.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "server/events.hpp"
#include "server/guard.hpp"
#include "server/install.hpp"
#include "server/replies.hpp"
#include "text/text.hpp"

namespace tv4::server {

namespace {

constexpr std::string_view kRecord = "struct ExecutePcOpPayload";

}  // namespace

std::expected<pc_ops::ExecutePcOpPayload, http::Response> extract_pc_op_payload(const http::Request& req) {
  // params is free-form, so the whole body is built.
  static const JsonShape kAny{JsonShape::Of::Any, {}, nullptr};
  auto body = extract_json(req, kAny);
  if (!body) return std::unexpected(std::move(body.error()));
  nlohmann::json fields = *body;
  if (body->is_array()) {
    if (body->empty() || body->size() > 3)
      return std::unexpected(shape_refusal("invalid length " + std::to_string(body->size()) + ", expected " +
                                           std::string(kRecord) + " with 3 elements"));
    fields = nlohmann::json::object();
    const char* names[] = {"op_id", "params", "lang"};
    for (std::size_t i = 0; i < body->size(); ++i) fields[names[i]] = (*body)[i];
  }
  RecordReader reader(fields, std::string(kRecord));
  auto op_id = reader.required_string("op_id");
  auto lang = reader.optional_string("lang");
  if (!reader.ok()) return std::unexpected(shape_refusal(*reader.error()));
  pc_ops::ExecutePcOpPayload out;
  out.op_id = std::move(*op_id);
  out.lang = lang.value_or("");
  if (auto it = fields.find("params"); it != fields.end()) out.params = std::move(*it);
  return out;
}

http::Task<http::Response> ops_execute(app_state::AppState state, http::Request req) {
  auto payload = extract_pc_op_payload(req);
  if (!payload) co_return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  auto result = co_await pc_ops::execute_pc_op(state, std::move(*payload));
  if (!result) co_return std::move(result.error());
  std::string body = "{\"outcome\":";
  body += pc_ops::outcome_json(result->first).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  body += ",\"state\":";
  body += result->second.serialize_compact();
  body += "}";
  co_return http::Response::with_type(200, "application/json", std::move(body));
}

http::Response ops_stream(app_state::AppState state, const http::Request& req) {
  auto payload = extract_pc_op_payload(req);
  if (!payload) return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    return http::Response::empty(status);
  const std::string op(text::trim(payload->op_id));
  const std::string lang(text::trim(payload->lang));
  if (!pc_ops::is_catalogue_op(op)) return http::Response::text(400, "unsupported PC operation: " + op);
  if (auto refused = pc_ops::op_unavailable_here(op)) return http::Response::text(400, *refused);
  auto [tx, rx] = http::body_channel();
  spawn_pc_op_stream(state, op, std::move(payload->params), lang, std::move(tx));
  return http::sse_response(std::move(rx));
}

}  // namespace tv4::server
