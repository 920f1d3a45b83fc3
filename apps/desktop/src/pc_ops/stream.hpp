#pragma once

// The frames of one streamed operation: "init", "step", "log", "metric" and
// "done", each a compact JSON object with its members in key order, and the
// callbacks through which blocking work reports its progress.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "blueprints/install.hpp"
#include "http/channel.hpp"
#include "pc_ops/outcome.hpp"

namespace tv4::pc_ops {

using Clock = std::chrono::steady_clock;

// Whole milliseconds from `start`; 0 for a reading earlier than it.
std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now = Clock::now());

// One unit of progress a work function hands to its callback.
struct OpProgressEvent {
  struct Step {
    std::string step_id;
    std::string status;
    std::string detail;
  };
  struct Log {
    std::string line;
    std::string level;
  };
  struct Metric {
    std::string key;
    std::string label;
    std::string value;
  };
  std::variant<Step, Log, Metric> event;
};

// The progress callback of a work function. The plain twins get
// `discard_progress()`, the streamed ones a `progress_event_shim`.
using ProgressFn = std::function<void(OpProgressEvent)>;
ProgressFn discard_progress();

// Forms the event's frame, stamps it and sends it at once.
void emit_progress_event(const http::BodySender& frames, Clock::time_point start, OpProgressEvent event);

// Holds one stream's channel and start instant for the work it runs.
struct progress_event_shim {
  http::BodySender frames;
  Clock::time_point started;
  void operator()(OpProgressEvent event) const { emit_progress_event(frames, started, std::move(event)); }
};

// What the step sink of one streamed install holds: the last status of
// every step (read by the runner once the pipeline returned), the stream's
// channel and its start instant.
struct OpStreamContext {
  http::BodySender frames;
  Clock::time_point started = Clock::now();
  std::shared_ptr<std::mutex> status_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::string>> statuses =
      std::make_shared<std::map<std::string, std::string>>();

  std::map<std::string, std::string> status_copy() const;
};

// Any payload as one frame; the frame is dropped when the client is gone.
void send_frame(const http::BodySender& frames, std::string_view name, const nlohmann::json& payload);

// Frames of the op-stream vocabulary, stamped with a fresh `elapsed_ms`.
void send_step(const OpStreamContext& e, std::string_view step_id, std::string_view status,
               std::string_view detail);
void send_log(const OpStreamContext& e, std::string_view line, std::string_view level);
void send_metric(const OpStreamContext& e, std::string_view key, std::string_view label,
                 std::string_view value);

// "error", "ok", "warn" or "cmd" for a step's status.
std::string_view log_level_for(std::string_view status);

// Records the step's status, then sends "step" and, with a log line, "log".
void emit_step_event(const OpStreamContext& e, const blueprints::PlanStep& step);

// The running step of one progress line, sent to the stream.
void stream_running_step(const OpStreamContext& emitter, const std::string& step_id,
                         const std::string& action, const std::string& line);
void stream_verify_health(const blueprint::ExecContext& ctx, bool shim_written, std::vector<std::string>& log,
                          const OpStreamContext& emitter);
// Takes the core lock itself for the whole run and streams every step.
blueprints::RunResult install_app_blueprint_streaming(
    const std::string& app_id, const std::shared_ptr<app::Locked<app_state::CoreContext>>& core,
    const std::shared_ptr<OpStreamContext>& emitter);

}  // namespace tv4::pc_ops
