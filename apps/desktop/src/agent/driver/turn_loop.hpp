#pragma once
// The agent turn: legs of the cloud's answer, the tool calls each leg asks
// for run on this machine (reads at once and side by side, changes one by one
// after the user's approval on a confirm card), and their results sent back
// in the next leg, until the cloud ends the turn, a limit is hit or the user
// leaves.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "agent/driver/outcome.hpp"
#include "agent/driver/turn_inputs.hpp"
#include "agent/limits/limits.hpp"
#include "agent/prepare/prepare.hpp"
#include "agent/prepare/turn_policy.hpp"
#include "agent/tools/command.hpp"
#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "snapshot_store/store.hpp"

namespace tv4::agent::driver {

using limits::AgentLimits;
using limits::PcOpLauncher;
using limits::ReadExecutor;

// What every call of one turn shares; owned by the turn's task.
struct AgentTurnContext {
  app_state::AppState state;
  http::BodySender events;
  std::string lang;
  agent::contract::ToolSwitches switches;
  bool real_env = true;
  std::optional<std::string> thread_id;
  std::set<std::string> granted;
  std::unordered_set<std::string> seen_ids;
  std::uint32_t tool_calls = 0;
  std::size_t output_total = 0;
  std::optional<prepare::TurnEnvironment> environment;
  bool environment_failed = false;
  ReadExecutor reads;
  agent::tools::exec::CommandRunner runner;
  PcOpLauncher launcher;
  AgentLimits limits;
  // Set when the UI stream is gone; the application's shutdown flag counts too.
  std::shared_ptr<http::Flag> stop = std::make_shared<http::Flag>();

  bool stopped() const;
  // Both flags notify `wake` when they turn true.
  void watch_stop(const std::shared_ptr<http::Signal>& wake) const;
};

http::Task<AskTurnOutcome> run_turn_loop(AskTurnInputs inputs);

// A thread id of 1 to 64 ASCII letters, digits, "_" and "-".
bool valid_thread_id(std::string_view id);

// The turn's switches AND the current ones of the desktop state.
agent::contract::ToolSwitches effective_switches(const AgentTurnContext& turn);
agent::prepare::ReadCallContext read_call_context(const AgentTurnContext& turn);

// The confirm card of one call and, once approved, its execution. None: the
// turn was stopped.
http::Task<std::optional<ToolOutcome>> request_decision(AgentTurnContext& turn, ToolCall call,
                                                        agent::prepare::PreparedChange change,
                                                        std::chrono::steady_clock::time_point step_deadline);
http::Task<std::optional<ToolOutcome>> run_change_call(AgentTurnContext& turn, ToolCall call,
                                                       agent::prepare::PreparedChange change,
                                                       std::string digest);
// Runs a read tool on the blocking pool within the read limit.
http::Task<std::optional<ToolOutcome>> await_call(AgentTurnContext& turn, ToolCall call, bool approved);

enum class PostHashes { Changed, NothingChanged, Unreadable };
// Blocking: stores the current SHA-256 of each file of the restore point
// ("absent" for a missing file) and tells whether anything changed.
PostHashes record_post_change_hashes(const snapshot_store::SnapshotStore& store,
                                     std::string_view snapshot_id);

ToolOutcome not_implemented_outcome();

}  // namespace tv4::agent::driver
