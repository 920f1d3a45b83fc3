/*
 * Runs the optimizer on the calling thread and sends each progress event on as an op-stream frame,
 * stamped against the caller's start time.
 */
#include "pc_ops/optimizer_stream.hpp"

#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {

tool_optimizer::RunOutcome run_optimizer_streamed(app_state::CoreContext& core, std::string_view tool_id,
                                                  std::string_view mode, std::string_view lang,
                                                  http::BodySender frames,
                                                  std::chrono::steady_clock::time_point started,
                                                  const tool_optimizer::UpgradeLimits& limits) {
  OpStreamContext emitter;
  emitter.frames = std::move(frames);
  emitter.started = started;
  using tool_optimizer::ProgressEvent;
  // The callback refers to the local emitter, so it must not be kept or called after the run
  // returns.
  const tool_optimizer::ProgressFn shim = [&emitter](ProgressEvent e) {
    switch (e.kind) {
      case ProgressEvent::Kind::Step: send_step(emitter, e.first, e.second, e.third); break;
      // A log event fills just two of the three strings; step and metric events use all three.
      case ProgressEvent::Kind::Log: send_log(emitter, e.first, e.second); break;
      case ProgressEvent::Kind::Metric: send_metric(emitter, e.first, e.second, e.third); break;
    }
  };
  return tool_optimizer::run_optimizer_with(core, tool_id, mode, lang, shim, limits);
}

}  // namespace tv4::pc_ops
