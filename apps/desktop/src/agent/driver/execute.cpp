// The confirm step of a call that needs the user's consent, and the execution
// of an approved call.
#include <fmt/format.h>

#include <filesystem>

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/confirm/decisions.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/driver/events.hpp"
#include "agent/driver/turn_loop.hpp"
#include "agent/driver/waits.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/edit_config.hpp"
#include "agent/tools/read_tools.hpp"
#include "agent/tools/templates.hpp"
#include "agent/tools/undo_journal.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"
#include "http/sse.hpp"
#include "pc_ops/outcome.hpp"
#include "random/random.hpp"

namespace tv4::agent::driver {

using detail::prepare_on_pool;
using detail::Waited;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A year stands for no limit: unlike the largest duration, it can be added to a clock reading
// without overflow.
constexpr std::chrono::hours kNoLimit{24 * 365};

ToolOutcome status_error(ToolStatus status, std::string_view code, std::string_view message) {
  return {status, agent::contract::error_value(code, message)};
}

// The card's details: "type" first, then the variant's members in their order.
ordered_json card_details(const json& details) {
  ordered_json out;
  std::string type;
  // A string `kind` wins over `type`; when neither is a string the type is sent as an empty
  // string.
  if (auto k = details.find("kind"); k != details.end() && k->is_string()) type = k->get<std::string>();
  if (auto t = details.find("type"); type.empty() && t != details.end() && t->is_string())
    type = t->get<std::string>();
  out["type"] = type;
  static const std::map<std::string, std::vector<std::string>, std::less<>> kOrder = {
      {"files", {"paths", "grant_folder"}}, {"diff", {"path", "diff"}},     {"command", {"display"}},
      {"op", {"op_id", "params"}},          {"net_host", {"host", "port"}},
  };
  // Only the listed members reach the card, and a missing one is sent as null: a `net_host` with
  // just a host gives type, host and a null port. A type not in the table gives `type` alone.
  if (auto it = kOrder.find(type); it != kOrder.end())
    for (const auto& name : it->second)
      out[name] = details.contains(name) ? ordered_json(details[name]) : nullptr;
  return out;
}

// What one op_result event says. `ok` starts false, so a path that leaves early reports a failure
// without setting it, and the optional members are sent only when filled.
struct OpResultEvent {
  std::string tool;
  bool ok = false;
  std::string title;
  std::string summary;
  bool reversible = false;
  std::optional<std::string> undo_id;
  std::optional<std::string> note;
  std::optional<std::int64_t> exit_code;
};

void emit_op_result(const http::BodySender& events, std::string_view call_id, const OpResultEvent& e) {
  ordered_json d;
  d["call_id"] = call_id;
  d["tool"] = e.tool;
  d["ok"] = e.ok;
  // Title and summary can carry text from an operation or a command, so they are redacted. The
  // notes are fixed words chosen in this code and go out as they are.
  d["title"] = agent::redact::apply_redaction_rules(e.title).text;
  d["summary"] = agent::redact::apply_redaction_rules(e.summary).text;
  d["reversible"] = e.reversible;
  if (e.undo_id) d["undo_id"] = *e.undo_id;
  if (e.note) d["note"] = *e.note;
  if (e.exit_code) d["exit_code"] = *e.exit_code;
  send_sorted_event(events, "op_result", d);
}

// The id returned is the journal's own. That is the one sent to the user interface, not the
// snapshot id or the edit's id stored inside the record.
std::string insert_undo(AgentTurnContext& turn, agent::tools::undo::UndoRecord record) {
  return turn.state.undo_journal->with([&](agent::tools::undo::UndoJournal& j) {
    return agent::tools::undo::journal_insert(j, std::move(record));
  });
}

// The operation ids run_op accepts; any other is refused before something is launched.
constexpr std::string_view kOps[] = {"install_ai_app",       "clean_pc_cache",     "inspect_pc_health",
                                     "manage_mcp_servers",   "heal_network_proxy", "upgrade_optimize_tool",
                                     "scan_ai_usage_report", "configure_ai_app",   "switch_provider_profile"};

// Strict about shape: one missing or wrongly typed member rejects the whole outcome, which run_op
// then reports as `no_result`. Only `snapshot_id` may be absent or null, and both mean that there
// is no snapshot.
std::optional<pc_ops::PcOpOutcome> read_op_outcome(const json& v) {
  if (!v.is_object()) return std::nullopt;
  pc_ops::PcOpOutcome o;
  auto ok = v.find("ok");
  auto op = v.find("op_id");
  auto title = v.find("title");
  auto summary = v.find("summary");
  auto details = v.find("details");
  if (ok == v.end() || !ok->is_boolean() || op == v.end() || !op->is_string() || title == v.end() ||
      !title->is_string() || summary == v.end() || !summary->is_string() || details == v.end() ||
      !details->is_array())
    return std::nullopt;
  o.ok = ok->get<bool>();
  o.op_id = op->get<std::string>();
  o.title = title->get<std::string>();
  o.summary = summary->get<std::string>();
  for (const auto& d : *details) {
    if (!d.is_string()) return std::nullopt;
    o.details.push_back(d.get<std::string>());
  }
  if (auto s = v.find("snapshot_id"); s != v.end() && !s->is_null()) {
    if (!s->is_string()) return std::nullopt;
    o.snapshot_id = s->get<std::string>();
  }
  return o;
}

struct Frame {
  std::string name;
  json data;
};

// Cuts complete "\n\n" frames off the buffer; frames without a name, data or
// JSON data are skipped.
std::vector<Frame> take_frames(std::string& buffer) {
  std::vector<Frame> out;
  // Chunks need not end on a frame border, so the unfinished tail stays in the buffer for the next
  // call. A buffer with one whole frame followed by "event: lo" yields one frame and keeps "event:
  // lo".
  for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
    const std::string block = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    std::optional<std::string> name, data;
    std::size_t pos = 0;
    // The last line has no newline; `nl` is then set to the block's size, so `pos` ends one past
    // it and the loop stops. The first event line and the first data line win.
    while (pos <= block.size()) {
      auto nl = block.find('\n', pos);
      if (nl == std::string::npos) nl = block.size();
      const std::string_view line(block.data() + pos, nl - pos);
      if (!name && line.starts_with("event: ")) name = std::string(line.substr(7));
      if (!data && line.starts_with("data: ")) data = std::string(line.substr(6));
      pos = nl + 1;
    }
    if (!name || !data) continue;
    // With exceptions turned off, bad JSON comes back as a discarded value, so one broken frame
    // does not end the operation.
    json value = json::parse(*data, nullptr, false);
    if (value.is_discarded()) continue;
    out.push_back({std::move(*name), std::move(value)});
  }
  return out;
}

// Starts the operation, follows its event stream until a done frame, the end of the stream or the
// deadline, and turns what it learned into a result for the assistant and an op_result event. Past
// the launch, each way out sends one op_result. The arguments are references and must outlive the
// coroutine, which holds because the caller awaits it directly.
http::Task<ToolOutcome> run_op(AgentTurnContext& turn, const ToolCall& call,
                               const agent::prepare::PcOperation& op) {
  if (std::ranges::find(kOps, op.op_id) == std::end(kOps))
    co_return status_error(ToolStatus::Error, "unsupported_op", "op_id: not one of Tolvane's operations");
  // Stays false when check_op_params gives anything but a bool, so an operation whose parameters
  // it does not accept is never called reversible.
  bool op_reversible = false;
  if (auto r = agent::prepare::check_op_params(op.op_id, op.params); std::holds_alternative<bool>(r))
    op_reversible = std::get<bool>(r);

  auto [tx, rx] = http::body_channel();
  // Runs as a task of its own. On a timeout this coroutine stops reading but asks nothing of the
  // operation, hence the note `still_running`.
  http::spawn(turn.launcher(op.op_id, op.params, turn.lang, std::move(tx)));
  const auto deadline = std::chrono::steady_clock::now() + turn.limits.op_deadline;
  std::string buffer;
  std::optional<pc_ops::PcOpOutcome> outcome;
  bool timed_out = false;
  bool ended = false;
  auto signal = rx.signal();
  while (!ended) {
    // Queued chunks are taken before the clock is looked at, so output that has already arrived, a
    // done frame included, still counts after the deadline.
    auto item = rx.try_pop();
    if (auto* chunk = std::get_if<std::string>(&item)) {
      buffer += *chunk;
      for (auto& f : take_frames(buffer)) {
        // Only these four kinds are passed on, with their data redacted first; frames of any other
        // name except `done` are dropped.
        if (f.name == "init" || f.name == "step" || f.name == "log" || f.name == "metric") {
          agent::redact::redact_json_value(f.data);
          ordered_json d;
          d["call_id"] = call.call_id;
          d["event"] = f.name;
          d["data"] = f.data;
          send_sorted_event(turn.events, "op_progress", d);
        } else if (f.name == "done") {
          // A done frame with a missing or malformed outcome still ends the loop but leaves
          // `outcome` empty. Frames after it in the same chunk are ignored.
          if (auto o = f.data.find("outcome"); o != f.data.end()) outcome = read_op_outcome(*o);
          ended = true;
          break;
        }
      }
      continue;
    }
    if (std::holds_alternative<http::BodyReceiver::Closed>(item)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      timed_out = true;
      break;
    }
    co_await signal->wait_until(deadline);
  }
  OpResultEvent ev;
  ev.tool = "run_op";
  if (timed_out) {
    ev.title = op.op_id;
    ev.note = "still_running";
    emit_op_result(turn.events, call.call_id, ev);
    co_return status_error(ToolStatus::Timeout, "timeout", "the operation did not finish within 20 minutes");
  }
  // Reached when the stream closed without a done frame, or when the done frame had no readable
  // outcome.
  if (!outcome) {
    ev.title = op.op_id;
    ev.note = "no_result";
    emit_op_result(turn.events, call.call_id, ev);
    co_return tool_failed();
  }
  std::optional<std::string> undo_id;
  std::optional<std::string> note;
  if (outcome->snapshot_id) {
    const auto store = turn.state.core->with([](app_state::CoreContext& c) { return c.snapshot_store; });
    std::optional<PostHashes> hashes;
    if (store) {
      const snapshot_store::SnapshotStore s = *store;
      const std::string id = *outcome->snapshot_id;
      // Captures copies, so the pool thread does not reach into this coroutine's frame.
      std::function<PostHashes()> fn = [s, id] { return record_post_change_hashes(s, id); };
      auto r = co_await detail::run_on_pool<PostHashes>(&turn, std::move(fn), kNoLimit, false);
      if (auto* h = std::get_if<PostHashes>(&r)) hashes = *h;
    }
    // `hashes` is empty when there is no store or the pool gave no answer. An empty optional
    // equals neither value, so that case joins Unreadable in the last branch, and no undo is
    // offered without recorded hashes.
    if (hashes == PostHashes::Changed) {
      undo_id = insert_undo(turn, agent::tools::undo::OpPoint{*outcome->snapshot_id});
    } else if (hashes == PostHashes::NothingChanged) {
      note = "nothing_changed";
    } else {
      note = "no_undo_unreadable";
    }
  }
  // An undo id alone is not enough, as the operation must be reversible too. With an undo id and
  // `op_reversible` false, `reversible` is false and the result says `restores_config` instead.
  const bool reversible = undo_id.has_value() && op_reversible;
  json result;
  result["kind"] = "op_result";
  result["op_id"] = outcome->op_id;
  result["ok"] = outcome->ok;
  result["title"] = outcome->title;
  result["summary"] = outcome->summary;
  result["details"] = outcome->details;
  result["reversible"] = reversible;
  if (undo_id && !reversible) result["restores_config"] = true;
  if (note) result["note"] = *note;
  ev.ok = outcome->ok;
  ev.title = outcome->title;
  ev.summary = outcome->summary;
  ev.undo_id = undo_id;
  ev.reversible = reversible;
  ev.note = note;
  emit_op_result(turn.events, call.call_id, ev);
  // An operation that ran and failed gives status Error but keeps its full result, so the
  // assistant can still read the summary and details.
  co_return ToolOutcome{outcome->ok ? ToolStatus::Ok : ToolStatus::Error, std::move(result)};
}

http::Task<ToolOutcome> run_template(AgentTurnContext& turn, const ToolCall& call,
                                     const agent::prepare::PreparedTemplate& prepared) {
  // The wait is longer than the command's own limit, so a task that ends at `timeout_s` can still
  // hand back its result: 60 s with a grace of 5 s waits 65 s.
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(prepared.timeout_s)) +
      turn.limits.template_grace;
  const agent::prepare::PreparedTemplate copy = prepared;
  const agent::tools::exec::CommandRunner runner = turn.runner;
  using Run = std::expected<agent::tools::templates::TemplateRun, json>;
  std::function<Run()> fn = [copy, runner] {
    return agent::tools::templates::run_template_task(copy, runner);
  };
  auto r = co_await detail::run_on_pool<Run>(&turn, std::move(fn), limit, false);
  ToolOutcome out;
  std::optional<std::string> undo_id;
  json result;
  // Three kinds of answer: a Waited means no result came and is reported as a timeout, monostate
  // becomes tool_failed, and a Run holds either the task's own error value or its result.
  if (std::holds_alternative<Waited>(r)) {
    out = status_error(ToolStatus::Timeout, "timeout", "the command did not finish in time");
  } else if (std::holds_alternative<std::monostate>(r)) {
    out = tool_failed();
  } else if (auto& run = std::get<Run>(r); !run) {
    out = ToolOutcome{ToolStatus::Error, run.error()};
  } else {
    result = run->result;
    out = ToolOutcome{ToolStatus::Ok, run->result};
    if (run->undo) undo_id = insert_undo(turn, *run->undo);
  }
  OpResultEvent ev;
  ev.tool = "run_template";
  std::optional<std::int64_t> exit_code;
  // `result` is still null unless the task succeeded, so an exit code can come only from a command
  // that ran.
  if (result.is_object())
    if (auto e = result.find("exit_code"); e != result.end() && e->is_number_integer())
      exit_code = e->get<std::int64_t>();
  // The event and the outcome can differ: a command that exits with 3 has status Ok, because it
  // ran, yet `ok` is false. An empty `exit_code` does not equal 0, so a command without one is not
  // ok either.
  ev.ok = out.status == ToolStatus::Ok && exit_code == 0;
  ev.exit_code = exit_code;
  const bool timed_flag = result.is_object() && result.value("timed_out", false) == true;
  const bool timeout_code = out.value.is_object() && out.value.value("code", "") == "timeout";
  // An exit code outranks the rest. Without one, a timeout reported by the task or by the wait
  // above gives `timed_out`, and everything else gives `not_run`.
  ev.note = exit_code ? "exit_code" : (timed_flag || timeout_code) ? "timed_out" : "not_run";
  ev.undo_id = undo_id;
  ev.reversible = undo_id.has_value();
  ev.title = prepared.template_name;
  ev.summary = prepared.display;
  emit_op_result(turn.events, call.call_id, ev);
  co_return out;
}

http::Task<ToolOutcome> run_edit(AgentTurnContext& turn, const ToolCall& call,
                                 const agent::prepare::PreparedEdit& edit) {
  OpResultEvent ev;
  ev.tool = "edit_config";
  ev.title = edit.display_path;
  const auto store = turn.state.core->with([](app_state::CoreContext& c) { return c.snapshot_store; });
  // Without a snapshot store there is no way back, so the edit is refused before the file is
  // touched.
  if (!store) {
    ev.note = "not_changed";
    emit_op_result(turn.events, call.call_id, ev);
    co_return status_error(ToolStatus::Error, "snapshot_failed",
                           "no restore point could be made, so nothing changed");
  }
  const agent::prepare::PreparedEdit copy = edit;
  const std::filesystem::path db = store->db_path;
  using Applied = std::expected<json, json>;
  std::function<Applied()> fn = [copy, db] { return agent::tools::edit::apply_edit_config_task(copy, db); };
  auto r = co_await detail::run_on_pool<Applied>(&turn, std::move(fn), kNoLimit, false);
  ToolOutcome out;
  // No answer came from the task, so it is unknown here whether the file was written. The note
  // therefore says `internal_error` and not `not_changed`.
  if (!std::holds_alternative<Applied>(r)) {
    out = tool_failed();
    ev.note = "internal_error";
  } else if (auto& applied = std::get<Applied>(r); !applied) {
    out = ToolOutcome{ToolStatus::Error, applied.error()};
    ev.note = "not_changed";
  } else {
    out = ToolOutcome{ToolStatus::Ok, *applied};
    ev.note = "edit_applied";
    if (applied->is_object())
      if (auto u = applied->find("undo_id"); u != applied->end() && u->is_string())
        ev.undo_id = insert_undo(turn, agent::tools::undo::EditPoint{u->get<std::string>()});
    // Needs both an undo id entered in the journal and the task's own word that the edit can be
    // reversed.
    ev.reversible =
        ev.undo_id.has_value() && applied->is_object() && applied->value("reversible", false) == true;
  }
  ev.ok = out.status == ToolStatus::Ok;
  emit_op_result(turn.events, call.call_id, ev);
  co_return out;
}

}  // namespace

ToolOutcome not_implemented_outcome() { return ToolOutcome{ToolStatus::Error, not_implemented_error()}; }

// Runs a read on the pool. An empty optional means the turn was stopped and there is nothing to
// report; a timeout or a failed task still gives an outcome. The call is taken by value and copied
// again into the task, so the pool thread owns what it reads.
http::Task<std::optional<ToolOutcome>> await_call(AgentTurnContext& turn, ToolCall call, bool approved) {
  agent::prepare::ReadCallContext ctx = read_call_context(turn);
  ctx.approved = approved;
  ReadExecutor reads_fn = turn.reads;
  std::function<json()> fn = [call, ctx, reads_fn] { return reads_fn(call, ctx); };
  auto r = co_await detail::run_on_pool<json>(&turn, std::move(fn), turn.limits.read_call);
  if (auto* w = std::get_if<Waited>(&r)) {
    if (*w == Waited::Stopped) co_return std::nullopt;
    co_return read_timeout();
  }
  if (std::holds_alternative<std::monostate>(r)) co_return tool_failed();
  co_return outcome_from_value(ExecutorResult(std::move(std::get<json>(r))));
}

http::Task<std::optional<ToolOutcome>> run_change_call(AgentTurnContext& turn, ToolCall call,
                                                       agent::prepare::PreparedChange, std::string digest) {
  // The switches are read again because the user may have changed them while the card was open.
  const auto allowed = agent::contract::allowed_tool_names(effective_switches(turn));
  if (std::ranges::find(allowed, std::string_view(call.name)) == allowed.end())
    co_return status_error(ToolStatus::Declined, "tool_disabled", "the user switched this tool off");

  // The call is prepared afresh and only this new preparation is executed; the one made for the
  // card is not used. A result other than NeedsConsent leaves `change` empty and ends as
  // `target_changed`.
  auto again = co_await prepare_on_pool(&turn, call);
  if (auto* w = std::get_if<Waited>(&again); w && *w == Waited::Stopped) co_return std::nullopt;
  std::optional<agent::prepare::PreparedChange> change;
  if (auto* p = std::get_if<agent::prepare::PreparedCall>(&again))
    if (auto* n = std::get_if<agent::prepare::NeedsConsent>(p)) change = std::move(n->change);
  // The approval covers only what the card showed. If the tool, path, file id, either hash or the
  // command now differs, the digest differs too and nothing runs.
  if (!change || !agent::confirm::same_secret(agent::confirm::card_digest(change->digest_input), digest))
    co_return status_error(ToolStatus::Error, "target_changed", "target changed, read it again");

  const agent::contract::ToolSpec* tool = agent::contract::find_tool_spec(call.name);
  if (!tool) co_return not_implemented_outcome();
  if (tool->risk == agent::contract::Risk::Read) {
    const json& d = change->details;
    if (d.is_object() && d.value("kind", "") == "files")
      if (auto g = d.find("grant_folder"); g != d.end() && g->is_string()) {
        const std::string folder = g->get<std::string>();
        // The folder has to be in the turn before await_call builds the read context from it. The
        // grant outlives the turn only when there is a thread id and a store to keep it in.
        turn.granted.insert(folder);
        if (turn.thread_id && turn.state.granted_folders)
          turn.state.granted_folders->with([&](agent::confirm::GrantedFolders& gf) {
            agent::confirm::grant_folder(gf, *turn.thread_id, folder);
          });
      }
    co_return co_await await_call(turn, std::move(call), true);
  }
  // The prepared change's type picks the runner; a type without one ends in the not-implemented
  // outcome.
  if (auto* op = std::get_if<agent::prepare::PcOperation>(&change->executable)) {
    ToolOutcome o = co_await run_op(turn, call, *op);
    co_return o;
  }
  if (auto* tpl = std::get_if<agent::prepare::PreparedTemplate>(&change->executable)) {
    ToolOutcome o = co_await run_template(turn, call, *tpl);
    co_return o;
  }
  if (auto* ed = std::get_if<agent::prepare::PreparedEdit>(&change->executable)) {
    ToolOutcome o = co_await run_edit(turn, call, *ed);
    co_return o;
  }
  co_return not_implemented_outcome();
}

// Shows the card, waits for the answer and, on approval, goes on to run_change_call. An empty
// optional means the turn was stopped. The `cell` is owned here and the pending entry has only a
// weak pointer, so the card goes stale by itself when this coroutine ends.
http::Task<std::optional<ToolOutcome>> request_decision(AgentTurnContext& turn, ToolCall call,
                                                        agent::prepare::PreparedChange change,
                                                        std::chrono::steady_clock::time_point step_deadline) {
  const auto now = std::chrono::steady_clock::now();
  const auto left = step_deadline > now ? step_deadline - now : std::chrono::steady_clock::duration::zero();
  // The shorter of the two limits counts: 40 s left in the step and a card wait of 120 s give 40
  // s. With no time left the call ends before a card is shown.
  const auto budget = std::min<std::chrono::steady_clock::duration>(left, turn.limits.card_wait);
  if (budget <= std::chrono::steady_clock::duration::zero())
    co_return status_error(ToolStatus::Timeout, "confirm_timeout",
                           "no time was left in this step for the user to answer");
  const std::string note = arg_text(call, "reason").value_or("");
  const std::string digest = agent::confirm::card_digest(change.digest_input);
  const std::string nonce = random::hex(32);

  auto cell = std::make_shared<agent::confirm::DecisionCell>();
  // The card is registered before it is sent, as a quick answer would otherwise find no entry and
  // get 404.
  const bool added = turn.state.pending_decisions->with([&](agent::confirm::PendingDecisions& p) {
    return agent::confirm::add_pending(p, call.call_id, agent::confirm::PendingDecision{nonce, digest, cell});
  });
  // Leaves before any event is sent, so the card already waiting under this id is not disturbed.
  if (!added)
    co_return error_outcome("duplicate_call_id", "a confirm card with this call id is already waiting");

  emit_tool_activity(turn.events, call, "running", std::nullopt, std::chrono::steady_clock::duration::zero());
  ordered_json card;
  card["call_id"] = call.call_id;
  card["nonce"] = nonce;
  card["tool"] = change.tool;
  card["target"] = change.target;
  card["ai_note"] = agent::confirm::clean_note(note);
  card["details"] = card_details(change.details);
  card["reversible"] = change.reversible;
  card["warnings"] = change.warnings;
  card["digest"] = digest;
  // Sent without sorting, so the card's members and its details keep the order in which they were
  // set.
  http::send_sse_event(turn.events, "confirm_request", card);

  // The clock is read again, so the user's time starts once the card has been sent.
  const auto end = std::chrono::steady_clock::now() + budget;
  std::function<bool()> ready = [cell] {
    // answer_card writes `approved` from another request, so each look at it takes the cell's
    // mutex.
    std::lock_guard lock(cell->mutex);
    return cell->approved.has_value();
  };
  const Waited w = co_await detail::wait_ready(&turn, cell->wake, end, std::move(ready));
  std::string decision;
  if (w == Waited::Stopped) {
    decision = "cancelled";
  } else if (w == Waited::TimedOut) {
    decision = "timed_out";
  } else {
    std::lock_guard lock(cell->mutex);
    decision = *cell->approved ? "approved" : "declined";
  }
  // Sent for all four decisions, a cancelled one included, so each card shown gets its closing
  // event before the coroutine returns.
  send_sorted_event(turn.events, "confirm_resolved",
                    ordered_json{{"call_id", call.call_id}, {"decision", decision}});
  if (decision == "cancelled") co_return std::nullopt;
  if (decision == "timed_out")
    co_return status_error(ToolStatus::Timeout, "confirm_timeout", "the user did not answer in time");
  if (decision == "declined") co_return error_outcome("declined", "the user did not allow this");
  // The digest passed on is the one shown on the card, against which the fresh preparation is
  // compared.
  auto out = co_await run_change_call(turn, std::move(call), std::move(change), digest);
  co_return out;
}

namespace {

// The file's SHA-256, "absent" when it does not exist, none on another error.
std::expected<std::string, std::string> current_hash(const std::string& path) {
  std::error_code ec;
  // Does not follow links, so a link whose target is gone is not taken for "absent".
  const auto st = std::filesystem::symlink_status(path, ec);
  // A missing path may be reported as an error code or as the not_found type, and both count as
  // absent.
  if (ec == std::errc::no_such_file_or_directory ||
      (!ec && st.type() == std::filesystem::file_type::not_found))
    return std::string("absent");
  if (ec) return std::unexpected(ec.message());
  const auto bytes = fsio::read_regular_file(path);
  if (!bytes) return std::unexpected(std::string("cannot read ") + path);
  return digest::sha256_hex(*bytes);
}

}  // namespace

// Stores the hash each snapshot file has now, then reads the snapshot back and compares before
// with after. Any step that fails gives Unreadable, so the other two answers mean that every file
// has a recorded hash.
PostHashes record_post_change_hashes(const snapshot_store::SnapshotStore& store,
                                     std::string_view snapshot_id) {
  auto conn = snapshot_store::open_connection(store.db_path);
  if (!conn) return PostHashes::Unreadable;
  {
    auto exists = conn->prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE snapshot_id = ?1)");
    if (!exists || !exists->bind_text(1, snapshot_id)) return PostHashes::Unreadable;
    // Two tests: `row` is empty when the step failed, `*row` is false when there is no row.
    auto row = exists->step();
    if (!row || !*row || exists->column_int64(0) == 0) return PostHashes::Unreadable;
  }
  std::vector<std::pair<std::int64_t, std::string>> rows;
  {
    auto files =
        conn->prepare("SELECT id, original_path FROM snapshot_files WHERE snapshot_id = ?1 ORDER BY id ASC");
    if (!files || !files->bind_text(1, snapshot_id)) return PostHashes::Unreadable;
    for (;;) {
      auto row = files->step();
      if (!row) return PostHashes::Unreadable;
      if (!*row) break;
      rows.emplace_back(files->column_int64(0), files->column_text(1).value_or(""));
    }
  }
  std::vector<std::string> hashes;
  // All files are hashed before the transaction opens, so the write lock is not held while they
  // are read, and one unreadable file leaves the database as it was.
  for (const auto& [id, path] : rows) {
    auto h = current_hash(path);
    if (!h) return PostHashes::Unreadable;
    hashes.push_back(std::move(*h));
  }
  {
    // IMMEDIATE takes the write lock at once, so a busy database is found here and not halfway
    // through the updates.
    if (!conn->exec("BEGIN IMMEDIATE")) return PostHashes::Unreadable;
    auto update = conn->prepare("UPDATE snapshot_files SET post_sha256_hex = ?2 WHERE id = ?1");
    bool ok = static_cast<bool>(update);
    for (std::size_t i = 0; ok && i < rows.size(); ++i) {
      // One statement serves every row, and the reset is needed before the next values can be
      // bound. The first failure stops the loop and rolls all rows back.
      ok = update->bind_int64(1, rows[i].first) && update->bind_text(2, hashes[i]) && update->step() &&
           update->reset();
    }
    if (!ok) {
      (void)conn->exec("ROLLBACK");
      return PostHashes::Unreadable;
    }
    if (!conn->exec("COMMIT")) return PostHashes::Unreadable;
  }
  auto loaded = snapshot_store::load_snapshot(store.db_path, snapshot_id);
  // A snapshot without files has nothing to compare and must not pass for "nothing changed".
  if (!loaded || loaded->files.empty()) return PostHashes::Unreadable;
  bool changed = false;
  for (const auto& f : loaded->files) {
    if (!f.post_sha256_hex) return PostHashes::Unreadable;
    const bool absent = *f.post_sha256_hex == "absent";
    // A file that existed is the same only if it is still there with an equal hash, so a deleted
    // one counts as changed. A file that did not exist is the same only while absent, so a newly
    // created one counts as changed.
    const bool same = f.existed ? (!absent && f.sha256_hex && *f.sha256_hex == *f.post_sha256_hex) : absent;
    if (!same) changed = true;
  }
  return changed ? PostHashes::Changed : PostHashes::NothingChanged;
}

}  // namespace tv4::agent::driver
