/*
 * Drives one agent turn from the user's prompt to the final reply. run_turn_loop sends a leg to
 * the cloud through a LegJob, which streams text to the UI as it arrives; when the leg ends by
 * asking for tools, run_step runs them and their results become the body of the next LegJob.
 * AgentTurnContext carries what outlives a leg (grants, used call ids, counters, environment),
 * while Forwarding gathers the reply over the legs. Waits also watch the stop flags, so a stop
 * ends the turn with whatever has been streamed so far. Blocking tool work goes to a pool and
 * reports back through cells and a shared wake signal.
 */
#include "agent/driver/turn_loop.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>

#include "agent/confirm/decisions.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/driver/events.hpp"
#include "agent/driver/waits.hpp"
#include "agent/tools/read_tools.hpp"
#include "agent/tools/tool_config.hpp"
#include "cloud_client/session.hpp"
#include "http/sse.hpp"
#include "pc_ops/runner.hpp"
#include "random/random.hpp"
#include "text/text.hpp"

namespace tv4::agent::driver {

using cloud_client::CloudTurnError;
using cloud_client::StopReason;
using detail::prepare_on_pool;
using detail::Waited;
using nlohmann::json;
using nlohmann::ordered_json;

bool AgentTurnContext::stopped() const {
  // The shutdown flag may be null, in which case the turn's own flag decides alone.
  return stop->is_set() || (state.shutdown && state.shutdown->is_set());
}

// Registering does not replace a stopped() check: run_reads registers first and then tests the
// flags at the top of its wait loop, so a stop raised before the registration is still seen.
void AgentTurnContext::watch_stop(const std::shared_ptr<http::Signal>& wake) const {
  stop->watch(wake);
  if (state.shutdown) state.shutdown->watch(wake);
}

bool valid_thread_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The ranges are spelled out so that the locale has no say and bytes of non-ASCII characters are
  // refused. The length counts bytes: 64 pass, 65 do not.
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// Evaluated afresh on each call, so a switch the user turns off during the turn takes effect for
// later calls. One turned on during the turn does not, because the turn's own value stays false.
agent::contract::ToolSwitches effective_switches(const AgentTurnContext& turn) {
  agent::contract::ToolSwitches now;
  try {
    now = turn.state.state->with([](const state::DesktopState& s) {
      return agent::contract::ToolSwitches{s.agent_tools_read, s.agent_tools_change, s.agent_tools_command};
    });
  } catch (...) {
    // If the state cannot be read, the default switches are used. They still go through the AND
    // below, so a failure cannot grant more than the turn started with.
    now = {};
  }
  return {turn.switches.read && now.read, turn.switches.change && now.change,
          turn.switches.command && now.command};
}

// Copies everything a read needs out of the turn, so the executor can work on a pool thread
// without touching the turn. With no environment built, the policy, environment and detected tools
// keep their defaults.
agent::prepare::ReadCallContext read_call_context(const AgentTurnContext& turn) {
  agent::prepare::ReadCallContext c;
  if (turn.environment) {
    if (turn.environment->policy) c.policy = *turn.environment->policy;
    if (turn.environment->env) {
      c.tool_env = *turn.environment->env;
      c.config_locations = agent::tools::sys::config_locations(c.tool_env);
    }
    c.detected_tools = turn.environment->detected_tools;
  }
  c.granted_folders = turn.granted;
  c.switches = effective_switches(turn);
  // A context built here carries no approval of the user.
  c.approved = false;
  // The clock starts now, so build the context just before the call runs. This deadline goes to
  // the executor itself; run_reads separately limits its own waiting with read_call.
  c.deadline = std::chrono::steady_clock::now() + turn.limits.read_deadline;
  return c;
}

namespace {

// The reply streamed to the UI over every leg, and whether the next delta
// starts a new paragraph. The leg's reader and the loop both touch it.
struct Forwarding {
  // Guards both fields below.
  std::mutex mutex;
  std::string reply;
  // Set by the loop between legs and used up by the next text that arrives.
  bool separator = false;
};

// Sends one stream event to the UI and, for text, adds the same characters to the stored reply, so
// that the reply equals the deltas put together.
void forward_event(Forwarding& fwd, const cloud_client::StreamUiEvent& event,
                   const http::BodySender& events) {
  if (const auto* text = std::get_if<std::string>(&event)) {
    std::string gap;
    {
      std::lock_guard lock(fwd.mutex);
      // The flag is cleared even when no gap is needed. With reply "A" and the flag set, the text
      // "B" gives the stored reply "A\n\nB" and two deltas, "\n\n" and "B"; a reply that is empty
      // or ends in a newline gets no gap.
      const bool sep = std::exchange(fwd.separator, false);
      if (sep && !fwd.reply.empty() && !fwd.reply.ends_with('\n')) {
        gap = "\n\n";
        fwd.reply += gap;
      }
      fwd.reply += *text;
    }
    // Sent after the lock is released, so the mutex is not held while writing to the channel.
    if (!gap.empty()) send_sorted_event(events, "delta", ordered_json{{"text", gap}});
    send_sorted_event(events, "delta", ordered_json{{"text", *text}});
    return;
  }
  // An event that is not text has to be a trace here; std::get throws on any other alternative.
  const auto& t = std::get<cloud_client::CloudTraceEvent>(event);
  ordered_json d;
  d["id"] = t.id;
  d["status"] = t.status;
  // The key is left out, not sent as null, when there is no count.
  if (t.matched_count) d["matched_count"] = *t.matched_count;
  d["titles"] = t.titles;
  d["elapsed_ms"] = t.elapsed_ms;
  send_sorted_event(events, "trace", d);
}

// The first member says whether a login is required; errors made here do not ask for one.
CloudTurnError other(std::string message) { return {false, std::move(message)}; }
CloudTurnError from_cloud_error(const cloud_client::CloudError& e) {
  return {e.kind == cloud_client::CloudErrorKind::LoginRequired, e.message};
}

// Builds the body of a later leg. The caller passes the token each time because a retry may come
// with a new session.
std::expected<std::string, std::string> write_continue_body(const std::string& token,
                                                            const std::string& loop_id,
                                                            const std::vector<ToolResult>& results) {
  ordered_json body;
  body["session_token"] = token;
  body["loop_id"] = loop_id;
  body["tool_results"] = ordered_json::array();
  for (const auto& r : results)
    body["tool_results"].push_back(ordered_json{
        {"call_id", r.call_id}, {"status", r.status}, {"content", r.content}, {"truncated", r.truncated}});
  // dump() throws when a string is not valid UTF-8, which tool output can contain. The exception
  // becomes an error value, so the leg fails with a message.
  try {
    return body.dump();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// One leg, request and reading, as a task of its own so that the loop can
// give up on it at the leg limit or the stop.
struct LegJob {
  // Inputs.
  cloud_client::CloudClient cloud;
  // Chooses the path and the kind of body, and enables the fallbacks that only the first leg has.
  bool first = true;
  // Changed by run_leg: each try writes its session token here, and a 422 removes the
  // capabilities.
  cloud_client::CloudQuillTurnRequest request;  // the first leg
  std::string loop_id;                          // later legs
  std::vector<ToolResult> results;
  // For the non-streaming fallback of the first leg.
  std::string prompt;
  std::string lang;
  std::vector<cloud_client::ChatHistoryTurn> history;
  std::vector<std::string> detected_tools;
  std::optional<cloud_client::ProviderContext> provider_context;
  bool relay_text_mode = false;
  cloud_client::ReadGap gap;
  http::BodySender events;
  // The same object for all legs of the turn, so the reply keeps growing across them.
  std::shared_ptr<Forwarding> fwd;
  // Set by await_leg when it gives up. The task may still be running then, and checks this before
  // it forwards an event.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  // Outputs.
  std::mutex mutex;
  // Guarded by the mutex together with result, and set after it, so a reader that sees true finds
  // a result.
  bool done = false;
  std::optional<std::expected<cloud_client::CloudStreamLeg, CloudTurnError>> result;
  std::shared_ptr<http::Signal> wake = http::Signal::make();
};

// For replies that arrive whole and not as a stream; they take the same route as streamed text and
// so end up in the stored reply too.
void send_delta_text(LegJob& job, const std::string& text) {
  if (text.empty() || job.abandoned->load()) return;
  forward_event(*job.fwd, cloud_client::StreamUiEvent(text), job.events);
}

// Sends the request and turns the answer into a leg. A 401 uses up one of two attempts, while the
// resend after a 422 does not count. The job is taken by shared pointer, which keeps it alive if
// the waiting side has left.
http::Task<std::expected<cloud_client::CloudStreamLeg, CloudTurnError>> run_leg(std::shared_ptr<LegJob> job) {
  const auto& cloud = job->cloud;
  const std::string path(job->first ? cloud_client::kTurnStreamPath : "/v1/quill/turn/continue");
  int attempt = 0;
  bool resend = false;
  while (attempt < 2) {
    // Reached on the second attempt after a 401: the cached session was refused, so session_init
    // must not find it again. A resend after a 422 keeps the session, since the token was not the
    // problem.
    if (attempt == 1 && !resend) cloud_client::clear_cloud_session(cloud);
    resend = false;
    auto session = co_await cloud_client::session_init(cloud);
    if (!session) co_return std::unexpected(from_cloud_error(session.error()));
    std::expected<std::string, std::string> body;
    bool with_capabilities = true;
    // The token is put in on every pass, because it may differ from that of the previous try.
    if (job->first) {
      job->request.session_token = *session;
      with_capabilities = job->request.capabilities.has_value();
      body = cloud_client::write_turn_request(job->request);
    } else {
      body = write_continue_body(*session, job->loop_id, job->results);
    }
    // The read gap applies only while capabilities are sent; a first leg resent without them
    // passes none. Later legs keep it. A body that failed to serialise is handed on as its error.
    auto opened = co_await cloud_client::open_turn_stream(with_capabilities ? job->gap : std::nullopt, cloud,
                                                          cloud.http_stream, path, std::move(body));
    if (!opened) co_return std::unexpected(opened.error());
    const unsigned status = opened->status();
    if (status >= 200 && status <= 299) {
      // Shared between this coroutine and the handler, which fills it while the stream is read.
      auto leg = std::make_shared<cloud_client::CloudStreamLeg>(cloud_client::new_stream_leg());
      // Built before the await: g++ 12 destroys a capturing temporary in an
      // await operand twice.
      cloud_client::EventHandler handler = [leg, job](std::string_view name, std::string_view data,
                                                      const json& value) {
        cloud_client::apply_stream_event(*leg, name, data, value, [&](const cloud_client::StreamUiEvent& e) {
          // After abandonment the leg is still filled, but nothing more reaches the UI or the
          // stored reply.
          if (!job->abandoned->load()) forward_event(*job->fwd, e, job->events);
        });
      };
      auto read = co_await cloud_client::read_event_stream(
          opened->body(), with_capabilities ? job->gap : std::nullopt, std::move(handler));
      if (!read) co_return std::unexpected(read.error());
      co_return cloud_client::finish_sse_event(cloud_client::kTurnStreamName, std::move(*leg));
    }
    if (status == 401) {
      auto err = co_await cloud_client::read_body_or_gap(opened->body(), job->gap);
      // A body that says login is required ends the leg at once, since a new session would not
      // help. Any other 401 is taken as a stale session and tried once more.
      if (auto message = cloud_client::login_required_error(err))
        co_return std::unexpected(CloudTurnError{true, *message});
      if (attempt == 0) {
        ++attempt;
        continue;
      }
      co_return std::unexpected(CloudTurnError{true, "login required"});
    }
    // A 422 may mean that the cloud does not accept the capabilities, so the same request goes out
    // once without them. A second 422 finds with_capabilities false and falls through to the
    // general error, so this cannot loop.
    if (job->first && status == 422 && with_capabilities) {
      job->request.capabilities.reset();
      resend = true;
      continue;
    }
    // A refusal that carries a message is shown to the user as an ordinary reply, with its action
    // if it has one. Without a string message it falls through and becomes an HTTP error.
    if (job->first && (status == 402 || status == 403)) {
      auto err = co_await cloud_client::read_body_or_gap(opened->body(), job->gap);
      if (err && err->is_object()) {
        auto m = err->find("message");
        if (m != err->end() && m->is_string()) {
          cloud_client::CloudStreamLeg leg = cloud_client::new_stream_leg();
          cloud_client::CloudQuillTurnResponse r;
          r.reply = m->get<std::string>();
          if (auto a = err->find("action"); a != err->end() && a->is_string())
            r.action = a->get<std::string>();
          send_delta_text(*job, r.reply);
          leg.response = std::move(r);
          co_return leg;
        }
      }
    }
    // The streaming route is not available, so the whole question is asked again over the
    // non-streaming call, from the job's own copies of the inputs. Its answer is repacked as a leg
    // so that the loop needs no special case.
    if (job->first && (status == 404 || status == 405)) {
      auto reply = co_await cloud_client::quill_turn(cloud, job->request.target_app, job->prompt, job->lang,
                                                     job->history, job->detected_tools, job->provider_context,
                                                     job->relay_text_mode);
      if (!reply) co_return std::unexpected(from_cloud_error(reply.error()));
      send_delta_text(*job, reply->reply);
      cloud_client::CloudStreamLeg leg = cloud_client::new_stream_leg();
      cloud_client::CloudQuillTurnResponse r;
      r.reply = reply->reply;
      r.action = reply->action;
      r.suggested_ops = reply->suggested_ops;
      leg.response = std::move(r);
      leg.kb_hits = std::move(reply->kb_hits);
      co_return leg;
    }
    if (job->first)
      co_return std::unexpected(other(fmt::format("quill/turn/stream returned HTTP {}", status)));
    auto err = co_await cloud_client::read_body_or_gap(opened->body(), job->gap);
    // Used when the body is missing, is not an object or has no string code, giving for example
    // "quill/turn/continue returned HTTP 500 without a code".
    std::string code = "without a code";
    if (err && err->is_object())
      if (auto c = err->find("code"); c != err->end() && c->is_string()) code = c->get<std::string>();
    co_return std::unexpected(other(fmt::format("quill/turn/continue returned HTTP {} {}", status, code)));
  }
  co_return std::unexpected(CloudTurnError{true, "login required"});
}

// Publishes the leg's result. A standard exception becomes an error result, so the waiting loop is
// woken for failures as well.
http::Task<void> leg_task(std::shared_ptr<LegJob> job) {
  std::expected<cloud_client::CloudStreamLeg, CloudTurnError> result = std::unexpected(other("leg failed"));
  try {
    result = co_await run_leg(job);
  } catch (const std::exception& e) {
    result = std::unexpected(other(e.what()));
  }
  std::shared_ptr<http::Signal> wake;
  {
    std::lock_guard lock(job->mutex);
    job->result = std::move(result);
    job->done = true;
    wake = job->wake;
  }
  // Notified outside the lock, so that the woken waiter does not run straight into a held mutex.
  wake->notify();
}

struct TurnState {
  // Counts finished legs; one that failed or was abandoned is not included.
  std::uint32_t legs = 0;
  std::optional<cloud_client::CloudQuillTurnResponse> response;
  std::vector<kb_store::KbSearchHit> kb_hits;
  // This and stop describe the latest leg only; response and kb_hits stay from the last leg that
  // had a response.
  std::optional<std::string> loop_id;
  std::optional<StopReason> stop;
};

// Builds the outcome from what the turn has, also after a stop, when there may be no response and
// the streamed text is all there is.
AskTurnSuccess end_turn(const TurnState& ts, Forwarding& fwd) {
  AskTurnSuccess s;
  std::string streamed;
  {
    std::lock_guard lock(fwd.mutex);
    streamed = fwd.reply;
  }
  if (ts.response) {
    // After several legs the response covers just one of them, while the streamed text has all.
    // With a single leg, or when nothing was streamed, the response's own reply is used.
    s.reply = ts.legs > 1 && !streamed.empty() ? streamed : ts.response->reply;
    s.action = ts.response->action;
    s.suggested_ops = ts.response->suggested_ops;
    s.kb_hits = ts.kb_hits;
  } else {
    s.reply = streamed;
    s.action = "reply_only";
  }
  // A plain answer with neither a loop id nor a stop reason gets no agent summary. The 0 is filled
  // in by run_turn_loop, which knows the number of calls.
  if (ts.loop_id || ts.stop) s.agent = LoopSummary{ts.legs, 0, ts.stop};
  return s;
}

void add_activity(AgentTurnContext& turn, const ToolCall& call, const ToolOutcome& outcome,
                  std::chrono::steady_clock::time_point started) {
  activity_line(turn.lang, turn.events, call, outcome, started);
}

void running(AgentTurnContext& turn, const ToolCall& call) {
  emit_tool_activity(turn.events, call, "running", std::nullopt, std::chrono::steady_clock::duration::zero());
}

// Callers handle a prepared call and a stop first, so a Waited left here is a timeout and an empty
// variant is a failed job.
ToolOutcome from_prepare_failure(
    const std::variant<agent::prepare::PreparedCall, Waited, std::monostate>& r) {
  if (std::holds_alternative<Waited>(r)) return read_timeout();
  return tool_failed();
}

// A call waiting for its confirm card. The index leads back to its call, start time and slot; the
// grant count shows later whether the preparation is out of date.
struct ConsentItem {
  std::size_t index;
  agent::prepare::PreparedChange change;
  std::size_t granted_at_prepare;
};

// Runs the read calls side by side; false when the turn stopped.
http::Task<bool> run_reads(AgentTurnContext* turn, const std::vector<ToolCall>* calls,
                           std::vector<std::size_t> reads,
                           std::vector<std::chrono::steady_clock::time_point>* started,
                           std::vector<std::optional<ToolOutcome>>* slots) {
  if (reads.empty()) co_return true;
  auto wake = http::Signal::make();
  struct Running {
    std::size_t index;
    std::shared_ptr<detail::JobCell<json>> cell;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Running> active;
  for (std::size_t i : reads) {
    agent::prepare::ReadCallContext ctx = read_call_context(*turn);
    running(*turn, (*calls)[i]);
    ToolCall call = (*calls)[i];
    ReadExecutor reads_fn = turn->reads;
    // Captures copies only: after a timeout or a stop the job may still be running when the calls
    // and the turn are gone.
    std::function<json()> fn = [call, ctx, reads_fn] { return reads_fn(call, ctx); };
    active.push_back({i, detail::start_pool_job<json>(std::move(fn), wake),
                      std::chrono::steady_clock::now() + turn->limits.read_call});
  }
  turn->watch_stop(wake);
  while (!active.empty()) {
    if (turn->stopped()) co_return false;
    const auto now = std::chrono::steady_clock::now();
    auto earliest = std::chrono::steady_clock::time_point::max();
    for (auto it = active.begin(); it != active.end();) {
      std::optional<ToolOutcome> out;
      {
        std::lock_guard lock(it->cell->mutex);
        // A finished job is looked at before the deadline, so a result that arrives just in time
        // is kept even if this pass runs late.
        if (it->cell->done)
          out = it->cell->failed ? tool_failed()
                                 : outcome_from_value(ExecutorResult(std::move(*it->cell->value)));
      }
      // The entry is dropped with a timeout outcome while its job may go on; a late value stays in
      // the cell and cannot overwrite the slot.
      if (!out && now >= it->deadline) out = read_timeout();
      if (out) {
        add_activity(*turn, (*calls)[it->index], *out, (*started)[it->index]);
        (*slots)[it->index] = std::move(*out);
        it = active.erase(it);
      } else {
        earliest = std::min(earliest, it->deadline);
        ++it;
      }
    }
    // Sleeps until a job ends, a stop comes or the nearest deadline passes. With deadlines 5 and 8
    // seconds away it wakes after 5 at the latest, then recomputes for what is left.
    if (!active.empty()) co_await wake->wait_until(earliest);
  }
  co_return true;
}

bool is_stopped(const std::variant<agent::prepare::PreparedCall, Waited, std::monostate>& r) {
  const auto* w = std::get_if<Waited>(&r);
  return w && *w == Waited::Stopped;
}

// One step; none when the turn stopped.
http::Task<std::optional<std::vector<ToolResult>>> run_step(AgentTurnContext* turn,
                                                            std::vector<ToolCall> calls) {
  // Fixed before any work and shared by all confirm cards of the step, so time spent on reads and
  // earlier cards is taken from the later ones.
  const auto step_deadline = std::chrono::steady_clock::now() + turn->limits.step;
  std::vector<std::optional<ToolOutcome>> slots(calls.size());
  std::vector<std::chrono::steady_clock::time_point> started(calls.size());

  // Built once, on the first step with tool calls, and kept for the turn. A failure is remembered
  // too, so later steps do not wait for it again.
  if (!turn->environment && !turn->environment_failed) {
    const auto detected =
        turn->state.state->with([](const state::DesktopState& s) { return s.detected_host_tools; });
    const std::filesystem::path data_dir = turn->state.data_dir;
    const bool real_env = turn->real_env;
    std::function<prepare::TurnEnvironment()> fn = [data_dir, real_env, detected] {
      return prepare::build_turn_environment(data_dir, real_env, detected);
    };
    auto built =
        co_await detail::run_on_pool<prepare::TurnEnvironment>(turn, std::move(fn), turn->limits.environment);
    if (auto* w = std::get_if<Waited>(&built); w && *w == Waited::Stopped) co_return std::nullopt;
    if (auto* env = std::get_if<prepare::TurnEnvironment>(&built)) {
      turn->environment = std::move(*env);
    } else {
      // A timeout and a failed build end the same way: every call of the turn is answered with a
      // failure, and the cloud still gets its results.
      turn->environment_failed = true;
    }
  }

  std::vector<std::size_t> reads;
  std::vector<ConsentItem> consents;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& call = calls[i];
    // Counts every call, including rejected and duplicate ones, because the limit in run_turn_loop
    // is on calls asked for.
    ++turn->tool_calls;
    started[i] = std::chrono::steady_clock::now();
    std::optional<ToolOutcome> decided;
    if (turn->environment_failed) {
      decided = tool_failed();
    } else if (turn->seen_ids.contains(call.call_id)) {
      decided = error_outcome("duplicate_call_id", "this call id was already used in this turn");
    } else {
      // Recorded before preparation, so an id is used up even if the call is then rejected. The
      // set belongs to the turn, so a repeat in a later leg is caught as well.
      turn->seen_ids.insert(call.call_id);
      if (call.name == "run_op" && !turn->real_env) {
        // The operations act on the real machine, which the sandbox promises to leave alone.
        decided = ToolOutcome{ToolStatus::Declined,
                              agent::contract::error_value("tool_disabled", "not available in sandbox mode")};
      } else {
        auto prepared = co_await prepare_on_pool(turn, call);
        if (is_stopped(prepared)) co_return std::nullopt;
        if (auto* p = std::get_if<agent::prepare::PreparedCall>(&prepared)) {
          if (auto* rej = std::get_if<agent::prepare::Rejected>(p)) {
            decided = ToolOutcome{ToolStatus::Error, rej->error};
          } else if (std::holds_alternative<agent::prepare::Ready>(*p)) {
            reads.push_back(i);
          } else {
            consents.push_back(
                {i, std::move(std::get<agent::prepare::NeedsConsent>(*p).change), turn->granted.size()});
          }
        } else {
          decided = from_prepare_failure(prepared);
        }
      }
    }
    // Calls settled without running are reported at once; reads and changes are reported when they
    // finish.
    if (decided) {
      add_activity(*turn, call, *decided, started[i]);
      slots[i] = std::move(decided);
    }
  }

  // Reads go before the confirm cards, so they do not wait for the user. They also see the machine
  // before this step's changes.
  if (!co_await run_reads(turn, &calls, reads, &started, &slots)) co_return std::nullopt;

  for (auto& item : consents) {
    const ToolCall& call = calls[item.index];
    std::optional<ToolOutcome> out;
    agent::prepare::PreparedChange change = std::move(item.change);
    bool ask = true;
    // An earlier card of this step may have granted a folder. If two calls were prepared with 0
    // grants and the first adds one, 1 differs from 0 and the second is prepared again; it may now
    // run without a card, be rejected, or need a fresh one.
    if (turn->granted.size() != item.granted_at_prepare) {
      auto again = co_await prepare_on_pool(turn, call);
      if (is_stopped(again)) co_return std::nullopt;
      ask = false;
      if (auto* p = std::get_if<agent::prepare::PreparedCall>(&again)) {
        if (auto* rej = std::get_if<agent::prepare::Rejected>(p)) {
          out = ToolOutcome{ToolStatus::Error, rej->error};
        } else if (std::holds_alternative<agent::prepare::Ready>(*p)) {
          running(*turn, call);
          auto ran = co_await await_call(*turn, call, false);
          if (!ran) co_return std::nullopt;
          out = std::move(*ran);
        } else {
          change = std::move(std::get<agent::prepare::NeedsConsent>(*p).change);
          ask = true;
        }
      } else {
        out = from_prepare_failure(again);
      }
    }
    if (ask) {
      auto decided = co_await request_decision(*turn, call, std::move(change), step_deadline);
      if (!decided) co_return std::nullopt;
      out = std::move(*decided);
    }
    add_activity(*turn, call, *out, started[item.index]);
    slots[item.index] = std::move(out);
    // Checked before the next card. The finished call has been reported to the UI, but the step's
    // results are dropped.
    if (turn->stopped()) co_return std::nullopt;
  }

  std::vector<ToolResult> results;
  // Goes by the order of the calls, not of completion, and gives each call exactly one result; an
  // empty slot counts as a failure.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    ToolOutcome o = slots[i] ? std::move(*slots[i]) : tool_failed();
    results.push_back(finish_result(turn->output_total, calls[i].call_id, o.status, std::move(o.value)));
  }
  co_return results;
}

// Waits for the leg; the stop or the leg limit abandon it.
http::Task<std::variant<std::expected<cloud_client::CloudStreamLeg, CloudTurnError>, Waited>> await_leg(
    AgentTurnContext* turn, std::shared_ptr<LegJob> job) {
  // The task runs on its own and shares the job, so giving up here does not destroy anything it
  // uses.
  http::spawn(leg_task(job));
  std::function<bool()> ready = [job] {
    std::lock_guard lock(job->mutex);
    return job->done;
  };
  const Waited w = co_await detail::wait_ready(
      turn, job->wake, std::chrono::steady_clock::now() + turn->limits.leg, std::move(ready));
  if (w != Waited::Ready) {
    job->abandoned->store(true);
    co_return w;
  }
  // The result is moved out, so a job can be awaited only once.
  std::lock_guard lock(job->mutex);
  co_return std::move(*job->result);
}

}  // namespace

// Runs the turn. The context lives in this coroutine's frame, and the helpers given a pointer or
// reference to it are awaited here, so it outlives them.
http::Task<AskTurnOutcome> run_turn_loop(AskTurnInputs in) {
  AgentTurnContext turn;
  turn.state = in.state;
  turn.events = in.events;
  turn.lang = in.lang;
  turn.switches = {in.tools_read, in.tools_change, in.tools_command};
  const auto allowed = agent::contract::allowed_tool_names(turn.switches);
  // An invalid id is dropped without an error: the turn goes on without a thread and so without
  // its granted folders.
  if (in.thread_id && valid_thread_id(*in.thread_id)) turn.thread_id = in.thread_id;
  turn.real_env = agent::tools::sandbox_env_allows_changes(in.state.changes_allowed_default);
  if (turn.thread_id && in.state.granted_folders)
    turn.granted = in.state.granted_folders->with([&](agent::confirm::GrantedFolders& g) {
      return agent::confirm::thread_folders(g, *turn.thread_id);
    });
  turn.runner = agent::tools::exec::default_runner();
  turn.reads =
      in.state.read_executor ? in.state.read_executor : ReadExecutor(agent::tools::execute_read_tool);
  if (in.state.pc_op_launcher) {
    turn.launcher = in.state.pc_op_launcher;
  } else {
    // The launcher keeps its own copy of the state, independent of this frame.
    const app_state::AppState state = in.state;
    turn.launcher = [state](std::string op_id, json params, std::string lang, http::BodySender frames) {
      return pc_ops::run_pc_op_stream(state, std::move(op_id), std::move(params), std::move(lang),
                                      std::move(frames));
    };
  }
  turn.limits = in.state.agent_limits;
  const std::shared_ptr<http::Flag> stop = turn.stop;
  // Captures the shared flag and not the turn, because the callback may fire after this frame is
  // gone.
  in.events.on_receiver_gone([stop] { stop->set(); });

  const auto& cloud = in.state.cloud;
  if (text::trim(cloud.api_base).empty()) co_return std::unexpected(other("cloud API base disabled"));
  const std::string_view trimmed = text::trim(in.prompt);
  if (trimmed.empty()) co_return std::unexpected(other("prompt is empty"));

  auto fwd = std::make_shared<Forwarding>();
  const cloud_client::ReadGap gap =
      std::chrono::duration_cast<std::chrono::milliseconds>(cloud.stream_time_limit);

  auto job = std::make_shared<LegJob>();
  job->cloud = cloud;
  job->first = true;
  auto& request = job->request;
  request.ui_lang = in.lang;
  request.intent_type = "diagnose";
  request.target_app = in.target_app;
  // The request gets the trimmed and shortened prompt, while job->prompt below keeps the text as
  // it came for the non-streaming call.
  request.user_input = cloud_client::first_chars(trimmed, cloud_client::kPromptChars);
  request.os_summary.detected_tools = in.detected_tools;
  for (auto h : cloud_client::history_window(in.history)) request.history.push_back(std::move(h));
  // An explicit provider context takes precedence over the relay mode.
  request.relay_context = in.relay_text_mode && !in.provider_context;
  request.provider_context = in.provider_context;
  cloud_client::Capabilities caps;
  caps.agent_tools = 1;
  // Only the tools allowed by the switches at the start of the turn are offered.
  for (auto name : allowed) caps.tools.emplace_back(name);
  request.capabilities = std::move(caps);
  job->prompt = in.prompt;
  job->lang = in.lang;
  job->history = in.history;
  job->detected_tools = in.detected_tools;
  job->provider_context = in.provider_context;
  job->relay_text_mode = in.relay_text_mode;
  job->gap = gap;
  job->events = in.events;
  job->fwd = fwd;

  TurnState ts;
  for (;;) {
    // A stop before the first leg still counts as success, with an empty reply.
    if (turn.stopped()) break;
    auto waited = co_await await_leg(&turn, job);
    if (auto* w = std::get_if<Waited>(&waited)) {
      if (*w == Waited::TimedOut)
        co_return std::unexpected(other("the cloud took over 10 minutes for one leg"));
      break;  // stopped: what the turn has
    }
    auto& got = std::get<0>(waited);
    if (!got) co_return std::unexpected(got.error());
    cloud_client::CloudStreamLeg leg = std::move(*got);
    ++ts.legs;
    // A leg without a response leaves the previous response and its references in place.
    if (leg.response) {
      ts.response = std::move(leg.response);
      ts.kb_hits = std::move(leg.kb_hits);
    }
    ts.loop_id = leg.loop_id;
    ts.stop = leg.stop;
    // Going on needs both a tool-use stop and a loop id, since the next leg is addressed by that
    // id.
    if (!leg.stop || *leg.stop != StopReason::ToolUse || !leg.loop_id) break;
    // With some calls dropped, the results would not cover everything the cloud asked for, so none
    // of the calls is run.
    if (leg.dropped_calls > 0) {
      ts.stop = StopReason::Error;
      break;
    }
    if (leg.tool_calls.empty()) break;
    // Added in 64 bits so that the sum cannot wrap. Calls of the seventh leg still run, those of
    // an eighth do not. With 10 calls used, 6 more make 16 and pass, while 7 make 17 and none of
    // them runs.
    const std::uint64_t total = std::uint64_t{turn.tool_calls} + leg.tool_calls.size();
    if (ts.legs > 7 || total > 16) {
      ts.stop = StopReason::StepCap;
      break;
    }
    auto results = co_await run_step(&turn, std::move(leg.tool_calls));
    if (!results) break;
    {
      std::lock_guard lock(fwd->mutex);
      // Set once the old leg has ended and before the next one starts. The gap is written only
      // when new text comes, so a silent leg leaves no blank lines behind.
      fwd->separator = true;
    }
    // Each leg needs a new job, because the done flag and the moved-out result of the old one
    // cannot be used again.
    auto next = std::make_shared<LegJob>();
    next->cloud = cloud;
    next->first = false;
    next->loop_id = *ts.loop_id;
    next->results = std::move(*results);
    next->gap = gap;
    next->events = in.events;
    next->fwd = fwd;
    job = std::move(next);
  }
  AskTurnSuccess s = end_turn(ts, *fwd);
  if (s.agent) s.agent->tool_calls = turn.tool_calls;
  co_return s;
}

}  // namespace tv4::agent::driver
