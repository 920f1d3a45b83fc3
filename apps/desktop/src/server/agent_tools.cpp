/*
 * Changes the agent tool switches and replies with the whole updated state. The payload is read
 * and the request checked before a pool thread edits a copy of the state, saves it and then
 * publishes it.
 */
#include "server/agent_tools.hpp"

#include <iostream>

#include "app_state/app_state.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "state/persistence.hpp"

namespace tv4::server {

http::Task<http::Response> set_agent_tools(app_state::AppState state, http::Request req) {
  static const JsonShape kShape = JsonShape::flat({"read", "change", "command", "notice_seen"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct SetAgentToolsPayload");
  // Each field is optional, and an absent one leaves its switch as it is. Errors are looked at
  // once, after all four reads.
  const auto read = r.optional_bool("read");
  const auto change = r.optional_bool("change");
  const auto command = r.optional_bool("command");
  const auto notice_seen = r.optional_bool("notice_seen");
  if (!r.ok()) co_return shape_refusal(*r.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);

  // The save happens under the state lock, so no other change slips in
  // between the file and the shared record; it flushes, hence the pool.
  std::optional<std::string> reply;
  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& shared) {
      // Edits go to a clone, so a failed save leaves the shared state untouched.
      state::DesktopState next = shared.clone();
      if (read) next.agent_tools_read = *read;
      if (change) next.agent_tools_change = *change;
      if (command) next.agent_tools_command = *command;
      if (notice_seen) next.agent_tools_notice_seen = *notice_seen;
      if (auto saved = state::save_desktop_state(next, state.state_path); !saved) {
        std::cerr << "[Tolvane] agent tools settings not saved: " << saved.error().message() << "\n"
                  << std::flush;
        return;
      }
      shared = std::move(next);
      reply = shared.serialize_compact();
    });
  });
  // Reply is set only after a successful save, so an empty one means the save failed.
  if (!reply) co_return http::Response::empty(500);
  co_return http::Response::with_type(200, "application/json", std::move(*reply));
}

}  // namespace tv4::server
