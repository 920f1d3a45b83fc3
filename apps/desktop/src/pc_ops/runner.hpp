#pragma once

// The streamed runner: one operation of the catalogue as a task of its own,
// announced with "init", reported with step/log/metric frames and closed
// with one "done" frame that carries the outcome and the refreshed state.

#include <nlohmann/json.hpp>
#include <string>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"

namespace tv4::pc_ops {

// Runs the operation and sends its frames; the sender goes when it returns.
http::Task<void> run_pc_op_stream(app_state::AppState state, std::string op_id, nlohmann::json params,
                                  std::string lang, http::BodySender frames);

}  // namespace tv4::pc_ops
