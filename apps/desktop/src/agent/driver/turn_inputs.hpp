#pragma once
// What the streamed ask hands an agent turn, and what the turn hands back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "cloud_client/turn_stream.hpp"
#include "cloud_client/wire.hpp"
#include "http/channel.hpp"
#include "kb_store/search.hpp"

namespace tv4::agent::driver {

// The summary of an agent turn in the "done" event.
struct LoopSummary {
  std::uint32_t legs = 0;
  std::uint32_t tool_calls = 0;
  std::optional<cloud_client::StopReason> stop;  // none when the cloud gave none
};

struct AskTurnSuccess {
  std::string reply;
  std::string action = "reply_only";
  std::vector<kb_store::KbSearchHit> kb_hits;  // the cloud's references
  std::vector<cloud_client::SuggestedPcOp> suggested_ops;
  std::optional<LoopSummary> agent;
};

// Success, or the cloud's refusal (login required) or another failure.
using AskTurnOutcome = std::expected<AskTurnSuccess, cloud_client::CloudTurnError>;

// What a streamed ask hands its cloud stage.
struct AskTurnInputs {
  app_state::AppState state;
  http::BodySender events;
  std::shared_ptr<std::atomic<bool>> cloud_kb;
  std::string prompt;
  std::string lang;  // normalised
  std::optional<std::string> thread_id;
  std::optional<std::string> target_app;
  std::vector<cloud_client::ChatHistoryTurn> history;
  std::vector<std::string> detected_tools;
  std::optional<cloud_client::ProviderContext> provider_context;
  bool relay_text_mode = false;
  bool tools_read = false;
  bool tools_change = false;
  bool tools_command = false;
  std::chrono::steady_clock::time_point started;
};

}  // namespace tv4::agent::driver
