#pragma once

// The assistant's ask routes: one JSON answer (POST /api/tiko/ask and its
// older path /api/quill/ask) or a stream of events (POST /api/tiko/ask/stream).
// A prompt goes through the local environment, the local knowledge base and
// the cloud assistant; when the cloud cannot answer, it is answered locally.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app_state/app_state.hpp"
#include "cloud_client/turn_stream.hpp"
#include "cloud_client/wire.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/message.hpp"
#include "kb_store/search.hpp"
#include "server/replies.hpp"

namespace tv4::server {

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

// The agent turn loop's hand-over point: none while no loop takes the stage,
// and the streamed ask then runs the plain cloud turn.
http::Task<std::optional<AskTurnOutcome>> agent_turn_stage(AskTurnInputs inputs);

// The plain streamed cloud turn: at most two attempts on the stream route,
// the non-streaming turn when the cloud has no stream route.
http::Task<AskTurnOutcome> plain_cloud_turn(AskTurnInputs inputs);

// Sends the cloud's delta or "cloud_kb" trace of a plain turn to the UI.
void map_cloud_stream_event(std::string_view lang, const http::BodySender& events,
                            std::atomic<bool>& cloud_kb, const cloud_client::StreamUiEvent& event);

// 401 {"action","code","error","message"} with the sign-in prompt.
http::Response cloud_error_json(std::string_view lang);
std::vector<std::string> detected_tool_ids(const state::DesktopState& state);
// The request language: absent means English.
std::string ask_lang(const std::optional<std::string>& lang);

// The hits scoring at least 26.0 when every suggested operation is a local
// one (cache cleanup, health check, usage scan), else at least 18.0.
std::vector<kb_store::KbSearchHit> apply_kb_threshold(std::vector<kb_store::KbSearchHit> hits,
                                                      const std::vector<cloud_client::SuggestedPcOp>& ops);

// Objects with their keys in ascending byte order, at every depth.
nlohmann::ordered_json sorted_keys(const nlohmann::ordered_json& value);
// An event of the ask stream, its data with sorted keys.
void send_sorted_event(const http::BodySender& events, std::string_view name,
                       const nlohmann::ordered_json& data);

http::Task<http::Response> ask(app_state::AppState state, http::Request req);
http::Response ask_stream(app_state::AppState state, const http::Request& req);
http::Task<void> ask_stream_task(app_state::AppState state, AskTikoPayload payload, http::BodySender events);

}  // namespace tv4::server
