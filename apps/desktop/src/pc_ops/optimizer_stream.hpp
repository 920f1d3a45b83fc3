#pragma once

#include <chrono>
#include <string_view>

#include "app_state/app_state.hpp"
#include "http/channel.hpp"
#include "tool_optimizer/run.hpp"

namespace tv4::pc_ops {

// The optimizer run with its steps, logs and metrics sent as op-stream
// frames; the caller holds the core lock for its whole length.
tool_optimizer::RunOutcome run_optimizer_streamed(app_state::CoreContext& core, std::string_view tool_id,
                                                  std::string_view mode, std::string_view lang,
                                                  http::BodySender frames,
                                                  std::chrono::steady_clock::time_point started,
                                                  const tool_optimizer::UpgradeLimits& limits = {});

}  // namespace tv4::pc_ops
