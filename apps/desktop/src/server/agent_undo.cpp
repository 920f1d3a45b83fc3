#include "server/agent_undo.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/tools/undo.hpp"
#include "agent/tools/undo_journal.hpp"
#include "app_state/app_state.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"

namespace tv4::server {

namespace undo = agent::tools::undo;

http::Task<http::Response> agent_undo(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  static const JsonShape kShape = JsonShape::flat({"undo_id", "force"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct AgentUndoPayload");
  std::string undo_id = r.required_string("undo_id").value_or("");
  const bool force = r.optional_bool("force").value_or(false);
  if (!r.ok()) co_return shape_refusal(*r.error());

  undo::FindResult found =
      state.undo_journal->with([&](undo::UndoJournal& j) { return undo::journal_find(j, undo_id); });
  if (std::holds_alternative<undo::FoundRunning>(found))
    co_return json_reply_body(undo::error_outcome("undo_running", "this change is being undone now"));
  if (std::holds_alternative<undo::FoundDone>(found))
    co_return json_reply_body(undo::error_outcome("already_undone", "this change was already undone"));
  if (std::holds_alternative<undo::NotFound>(found)) {
    // A recorded command lives only in the journal; an agent restore point
    // outlives it in snapshots.db.
    if (undo_id.starts_with("tpl_")) co_return http::Response::empty(404);
    bool agent_point = false;
    co_await app_state::with_core(state.core, [&](app_state::CoreContext& core) {
      agent_point = undo::check_agent_point_task(core.snapshot_store, undo_id);
    });
    if (!agent_point) co_return http::Response::empty(404);
    found = undo::EditPoint{undo_id};
  }

  const undo::UndoRecord record = std::get<undo::UndoRecord>(found);
  std::optional<undo::Outcome> outcome;
  try {
    outcome = co_await undo::run_undo(state, undo_id, record, force);
  } catch (...) {
    outcome.reset();
  }
  if (!outcome) {
    // The entry must not stay running, or it could never be tried again.
    state.undo_journal->with([&](undo::UndoJournal& j) { undo::journal_settle(j, undo_id, record); });
    co_return json_reply_body(undo::failed_outcome("the undo stopped with an internal error"));
  }
  co_return json_reply_body(*outcome);
}

}  // namespace tv4::server
