#include "pc_ops/stream.hpp"

#include "http/sse.hpp"

namespace tv4::pc_ops {

using nlohmann::json;

std::uint64_t elapsed_ms(Clock::time_point start, Clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

ProgressFn discard_progress() {
  return [](OpProgressEvent) {};
}

void send_frame(const http::BodySender& frames, std::string_view name, const json& payload) {
  std::string out = "event: ";
  out += name;
  out += "\ndata: ";
  out += payload.dump(-1, ' ', false, json::error_handler_t::replace);
  out += "\n\n";
  frames.send(std::move(out));
}

// Each frame keeps its members in the order the UI contract lists them.
void emit_progress_event(const http::BodySender& frames, Clock::time_point start, OpProgressEvent event) {
  const std::uint64_t ms = elapsed_ms(start);
  nlohmann::ordered_json data;
  std::string_view name;
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, OpProgressEvent::Step>) {
          name = "step";
          data["step_id"] = std::move(e.step_id);
          data["status"] = std::move(e.status);
          data["detail"] = std::move(e.detail);
        } else if constexpr (std::is_same_v<T, OpProgressEvent::Log>) {
          name = "log";
          data["line"] = std::move(e.line);
          data["level"] = std::move(e.level);
        } else {
          name = "metric";
          data["key"] = std::move(e.key);
          data["label"] = std::move(e.label);
          data["value"] = std::move(e.value);
        }
      },
      event.event);
  data["elapsed_ms"] = ms;
  http::send_sse_event(frames, name, data);
}

std::map<std::string, std::string> OpStreamContext::status_copy() const {
  std::lock_guard lock(*status_mutex);
  return *statuses;
}

void send_step(const OpStreamContext& e, std::string_view step_id, std::string_view status,
               std::string_view detail) {
  emit_progress_event(
      e.frames, e.started,
      {OpProgressEvent::Step{std::string(step_id), std::string(status), std::string(detail)}});
}

void send_log(const OpStreamContext& e, std::string_view line, std::string_view level) {
  emit_progress_event(e.frames, e.started, {OpProgressEvent::Log{std::string(line), std::string(level)}});
}

void send_metric(const OpStreamContext& e, std::string_view key, std::string_view label,
                 std::string_view value) {
  emit_progress_event(e.frames, e.started,
                      {OpProgressEvent::Metric{std::string(key), std::string(label), std::string(value)}});
}

std::string_view log_level_for(std::string_view status) {
  if (status == "error") return "error";
  if (status == "done") return "ok";
  if (status == "skipped") return "warn";
  return "cmd";
}

void emit_step_event(const OpStreamContext& e, const blueprints::PlanStep& step) {
  {
    std::lock_guard lock(*e.status_mutex);
    (*e.statuses)[step.step_id] = step.status;
  }
  send_step(e, step.step_id, step.status, step.detail);
  if (step.log_line) send_log(e, *step.log_line, log_level_for(step.status));
}

void stream_running_step(const OpStreamContext& emitter, const std::string& step_id,
                         const std::string& action, const std::string& line) {
  blueprint::RunningStep r = blueprint::running_step(step_id, action, line);
  emit_step_event(emitter,
                  {std::move(r.step), std::move(r.status), std::move(r.action), std::move(r.detail), line});
}

void stream_verify_health(const blueprint::ExecContext& ctx, bool shim_written, std::vector<std::string>& log,
                          const OpStreamContext& emitter) {
  blueprints::verify_health_step(ctx, shim_written, log,
                                 [&](const blueprints::PlanStep& step) { emit_step_event(emitter, step); });
}

blueprints::RunResult install_app_blueprint_streaming(
    const std::string& app_id, const std::shared_ptr<app::Locked<app_state::CoreContext>>& core,
    const std::shared_ptr<OpStreamContext>& emitter) {
  blueprints::StepSink sink;
  sink.report = [emitter](const blueprints::PlanStep& step) { emit_step_event(*emitter, step); };
  sink.progress = [emitter](const std::string& step_id,
                            const std::string& action) -> blueprint::ProgressSink {
    return [emitter, step_id, action](const std::string& line) {
      stream_running_step(*emitter, step_id, action, line);
    };
  };
  sink.verify_health = [emitter](const blueprint::ExecContext& ctx, bool shim,
                                 std::vector<std::string>& log) {
    stream_verify_health(ctx, shim, log, *emitter);
  };
  return core->with(
      [&](app_state::CoreContext& c) { return blueprints::install_app_blueprint(c, app_id, sink); });
}

}  // namespace tv4::pc_ops
