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

#include "agent/driver/events.hpp"
#include "agent/driver/turn_inputs.hpp"
#include "app_state/app_state.hpp"
#include "cloud_client/turn_stream.hpp"
#include "cloud_client/wire.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/message.hpp"
#include "kb_store/search.hpp"
#include "server/replies.hpp"

namespace tv4::server {

using agent::driver::AskTurnInputs;
using agent::driver::AskTurnOutcome;
using agent::driver::AskTurnSuccess;
using agent::driver::LoopSummary;
using agent::driver::send_sorted_event;
using agent::driver::sorted_keys;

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

http::Task<http::Response> ask(app_state::AppState state, http::Request req);
http::Response ask_stream(app_state::AppState state, const http::Request& req);
http::Task<void> ask_stream_task(app_state::AppState state, AskTikoPayload payload, http::BodySender events);

}  // namespace tv4::server
