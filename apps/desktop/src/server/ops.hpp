#pragma once

#include <expected>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/message.hpp"
#include "pc_ops/executor.hpp"

namespace tv4::server {

// The body of both operation routes: an object, or the array
// [op_id, params, lang]. The refusal is the framework's (415, 400, 422).
std::expected<pc_ops::ExecutePcOpPayload, http::Response> extract_pc_op_payload(const http::Request& req);

// POST /api/ops/execute: the operation to completion, answered with
// {"outcome", "state"}.
http::Task<http::Response> ops_execute(app_state::AppState state, http::Request req);
// POST /api/ops/stream: the operation as its own task, answered at once
// with the event stream it writes.
http::Response ops_stream(app_state::AppState state, const http::Request& req);

}  // namespace tv4::server
