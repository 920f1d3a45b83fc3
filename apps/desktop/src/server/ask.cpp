/*
 * Answers an assistant prompt either as one JSON reply (ask) or as a stream of trace, delta and
 * done events (ask_stream). Both routes parse the body, check the local request and pass the
 * sign-in gate before they search the local knowledge base, copy what they need from the shared
 * state and turn to the cloud. The streamed route does that work in a spawned task, which offers
 * the turn to the agent loop first and runs the plain cloud turn when the loop declines. A login
 * failure ends the turn with a sign-in prompt, while other cloud failures lead to a local answer
 * built from the hits already kept.
 */
#include "server/ask.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "agent/driver/turn_loop.hpp"
#include "cloud_client/session.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "partner_mode/shaping.hpp"
#include "pc_ops/stream.hpp"
#include "pc_ops/suggest.hpp"
#include "server/auth_gate.hpp"
#include "server/events.hpp"
#include "server/guard.hpp"
#include "server/kb.hpp"
#include "server/local_intent.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"
#include "text/text.hpp"

namespace tv4::server {

namespace {

using cloud_client::CloudTurnError;
using nlohmann::ordered_json;

// Limit given to the local search itself; the score threshold and the partner filter run later, so
// fewer hits may remain.
constexpr std::size_t kKbLimit = 3;
constexpr double kLocalOpsThreshold = 26.0;
constexpr double kDefaultThreshold = 18.0;

// A negative span is clamped to 0 first, because the cast to an unsigned type would turn it into a
// huge number. Fractions are cut off: 1999 microseconds give 1 ms.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return d.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Does nothing without a telemetry handle, so callers here need no check of their own.
void track(const app_state::AppState& state, std::string_view event, std::string_view target,
           std::string_view result, std::string_view lang,
           std::optional<std::uint64_t> duration = std::nullopt) {
  if (state.telemetry) telemetry::track_event(*state.telemetry, event, target, result, lang, duration);
}

// Events of one step share an id: "kb" is sent as running and later as done under the same id.
// matched_count is left out, not sent as null, when there is no count to report.
void send_trace(const http::BodySender& events, std::string_view id, std::string_view status,
                std::string_view label, std::string_view detail, std::optional<std::uint64_t> matched,
                std::uint64_t elapsed) {
  ordered_json t;
  t["id"] = id;
  t["status"] = status;
  t["label"] = label;
  t["detail"] = detail;
  if (matched) t["matched_count"] = *matched;
  t["elapsed_ms"] = elapsed;
  send_sorted_event(events, "trace", t);
}

// An exact match on two codes, so lang has to be normalised already, as ask_lang does for the
// routes.
bool is_chinese(std::string_view lang) { return lang == "zh" || lang == "zh-TW"; }

// The separator depends on whether the output is still empty, not on the index: leading empty
// items add no separator, but one in the middle leaves two in a row.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// The runtime count shows up in the Chinese wording alone. With no tools the general sentence is
// used, even if runtimes were found.
std::string env_detail(std::string_view lang, const std::vector<std::string>& tools, std::size_t runtimes) {
  if (tools.empty())
    return std::string(i18n::pick_lang_text(lang, "已感知本机系统环境", "Read local OS & runtime environment",
                                            "Проверено окружение ОС и сред выполнения"));
  const std::string joined = join(tools, " · ");
  if (is_chinese(lang))
    return fmt::format("已识别 {} 款本机工具：{}（运行时 {} 项）", tools.size(), joined, runtimes);
  if (lang == "ru") return fmt::format("Обнаружено инструментов ({}): {}", tools.size(), joined);
  return fmt::format("Detected {} local tool(s): {}", tools.size(), joined);
}

// The count covers all kept hits but at most two titles are named, so three hits read as "Matched
// 3 guide(s): A / B". An empty list is worded as a request that goes straight to the cloud.
std::string kb_detail(std::string_view lang, const std::vector<kb_store::KbSearchHit>& kept) {
  if (kept.empty())
    return std::string(i18n::pick_lang_text(lang, "属于本机操作/运维场景，直连 Tolvane 引擎",
                                            "Local PC operation request — routing straight to Tolvane",
                                            "Операция обслуживания ПК — прямой запрос к Tolvane"));
  std::vector<std::string> titles;
  for (std::size_t i = 0; i < kept.size() && i < 2; ++i) titles.push_back(kept[i].title);
  const std::string joined = join(titles, " / ");
  if (is_chinese(lang)) return fmt::format("命中 {} 篇教程：{}", kept.size(), joined);
  if (lang == "ru") return fmt::format("Найдено руководств ({}): {}", kept.size(), joined);
  return fmt::format("Matched {} guide(s): {}", kept.size(), joined);
}

// Shared by the running and the done event, so the step keeps one title throughout.
std::string_view kb_label(std::string_view lang) {
  return i18n::pick_lang_text(lang, "检索 96 篇 AI 配置百科", "Search 96 AI setup guides",
                              "Поиск по 96 руководствам");
}

// The local hits kept for the prompt, before the partner filter.
std::vector<kb_store::KbSearchHit> keep_local_hits(std::string_view prompt, std::string_view lang) {
  // The operations are suggested from the raw hits because they choose the threshold that then
  // thins out those same hits.
  auto hits = kb_store::search_local(prompt, lang, std::nullopt, kKbLimit).hits;
  const auto ops = pc_ops::suggest_ops(prompt, lang, hits);
  return apply_kb_threshold(std::move(hits), ops);
}

}  // namespace

std::vector<kb_store::KbSearchHit> apply_kb_threshold(std::vector<kb_store::KbSearchHit> hits,
                                                      const std::vector<cloud_client::SuggestedPcOp>& ops) {
  // all_of is true for an empty list, so the empty check is needed: without it a prompt with no
  // suggested operation would get the stricter threshold.
  const bool local_only = !ops.empty() && std::ranges::all_of(ops, [](const cloud_client::SuggestedPcOp& op) {
    return op.op_id == "clean_pc_cache" || op.op_id == "inspect_pc_health" ||
           op.op_id == "scan_ai_usage_report";
  });
  // A hit scoring 20 is dropped when all suggestions are the local operations above, but kept as
  // soon as one other operation is among them or there are none. A hit exactly on the threshold
  // stays.
  const double threshold = local_only ? kLocalOpsThreshold : kDefaultThreshold;
  std::erase_if(hits, [&](const kb_store::KbSearchHit& h) { return h.score < threshold; });
  return hits;
}

namespace {

// An absent history and an empty one both become an empty list for the cloud.
std::vector<cloud_client::ChatHistoryTurn> wire_history(
    const std::optional<std::vector<ChatHistoryTurn>>& h) {
  std::vector<cloud_client::ChatHistoryTurn> out;
  if (h)
    for (const auto& t : *h) out.push_back({t.role, t.content});
  return out;
}

// What routing reads of the state at its start.
struct StateView {
  std::vector<std::string> tools;
  std::size_t runtimes = 0;
  std::optional<state::RelayInfo> relay;
  std::optional<cloud_client::ProviderContext> provider;
  // The agent-tool switches. agent_turn_stage turns them into the set of allowed tools and
  // declines the turn when that set is empty.
  bool read = false, change = false, command = false;
};

// Everything is copied out in a single with call, so the routes carry plain values across their
// awaits and not references into the shared state.
StateView read_state(const app_state::AppState& app) {
  return app.state->with([](const state::DesktopState& s) {
    StateView v;
    v.tools = detected_tool_ids(s);
    v.runtimes = s.detected_runtimes.size();
    v.relay = s.relay;
    v.provider = partner_mode::provider_context(s);
    v.read = s.agent_tools_read;
    v.change = s.agent_tools_change;
    v.command = s.agent_tools_command;
    return v;
  });
}

// What both routes send when the cloud turn fails for a reason other than login.
struct LocalAnswer {
  std::string reply;
  std::string action;
  std::vector<cloud_client::SuggestedPcOp> ops;
};

// Combines two local sources: the kept guides and the intent matched against the current state.
// The action comes from the intent even when the reply text comes from a guide.
LocalAnswer local_answer(const app_state::AppState& app, const std::string& prompt, std::string_view lang,
                         const std::vector<kb_store::KbSearchHit>& kept) {
  LocalAnswer a;
  a.ops = pc_ops::suggest_ops(prompt, lang, kept);
  const auto matched =
      app.state->with([&](const state::DesktopState& s) { return match_local_intent(s, prompt, lang); });
  // The intent's reply is used only when kb_hit_reply has nothing to offer for the kept hits.
  a.reply = kb_hit_reply(kept, lang).value_or(matched.reply);
  a.action = matched.action;
  return a;
}

// Starts as an explicit array, since a default JSON value would be sent as null and not as [] when
// there are no hits. ops_json does the same.
ordered_json hits_json(const std::vector<kb_store::KbSearchHit>& hits) {
  ordered_json out = ordered_json::array();
  for (const auto& h : hits) out.push_back(kb_store::to_json(h));
  return out;
}

ordered_json ops_json(const std::vector<cloud_client::SuggestedPcOp>& ops) {
  ordered_json out = ordered_json::array();
  for (const auto& op : ops) out.push_back(to_json(op));
  return out;
}

// Closes the stream: the three ways out of ask_stream_task each end with this event. The agent
// member is present only for a turn the agent loop ran.
void send_done(const http::BodySender& events, std::string_view reply, std::string_view action,
               std::string_view source, const std::vector<kb_store::KbSearchHit>& hits,
               const std::vector<cloud_client::SuggestedPcOp>& ops, std::uint64_t elapsed,
               const std::optional<LoopSummary>& agent = std::nullopt) {
  ordered_json d;
  d["reply"] = reply;
  d["action"] = action;
  d["source"] = source;
  d["kb_hits"] = hits_json(hits);
  d["suggested_ops"] = ops_json(ops);
  d["elapsed_ms"] = elapsed;
  // Inside agent the stop key is always written, as null when the loop gave no stop reason.
  if (agent)
    d["agent"] =
        ordered_json{{"legs", agent->legs},
                     {"tool_calls", agent->tool_calls},
                     {"stop", agent->stop ? ordered_json(cloud_client::stop_reason_name(*agent->stop))
                                          : ordered_json(nullptr)}};
  send_sorted_event(events, "done", d);
}

// A failure that is not about login, which makes ask_stream_task fall back to the local answer.
CloudTurnError other(std::string message) { return {false, std::move(message)}; }

// Only the LoginRequired kind sets the login flag; other kinds keep their message and lead to the
// local fallback.
CloudTurnError from_cloud_error(const cloud_client::CloudError& e) {
  return {e.kind == cloud_client::CloudErrorKind::LoginRequired, e.message};
}

// Leaves agent unset, so ask_stream_task treats the result as a plain turn and may fill in
// suggested operations itself.
AskTurnSuccess from_reply(cloud_client::CloudTurnReply r) {
  AskTurnSuccess s;
  s.reply = std::move(r.reply);
  s.action = std::move(r.action);
  s.kb_hits = std::move(r.kb_hits);
  s.suggested_ops = std::move(r.suggested_ops);
  return s;
}

// Also carries whole replies that were not streamed, such as a login message or the local answer,
// so the UI receives reply text through one kind of event.
void send_delta(const http::BodySender& events, std::string_view text) {
  ordered_json d;
  d["text"] = text;
  send_sorted_event(events, "delta", d);
}

}  // namespace

std::string ask_lang(const std::optional<std::string>& lang) {
  return lang ? std::string(i18n::normalize_ui_lang(*lang)) : std::string("en");
}

// Entries that are known but not detected are skipped. The map key stands in for an entry whose
// app_id is empty.
std::vector<std::string> detected_tool_ids(const state::DesktopState& state) {
  std::vector<std::string> out;
  for (const auto& [id, tool] : state.detected_host_tools)
    if (tool.detected) out.push_back(tool.app_id.empty() ? id : tool.app_id);
  return out;
}

// Serves both a refusal by the local gate and, in ask, one by the cloud. Once a stream has started
// this status can no longer be sent, so ask_stream_task reports a cloud login failure as events.
http::Response cloud_error_json(std::string_view lang) {
  ordered_json body;
  body["action"] = "require_login";
  body["code"] = "LOGIN_REQUIRED";
  body["error"] = "login_required";
  body["message"] = login_required_text(lang);
  return http::status_json_reply(401, body);
}

void map_cloud_stream_event(std::string_view lang, const http::BodySender& events,
                            std::atomic<bool>& cloud_kb, const cloud_client::StreamUiEvent& event) {
  // A plain string is a piece of the reply and is passed on at once; the other alternative read
  // below is a trace.
  if (const auto* text = std::get_if<std::string>(&event)) {
    send_delta(events, *text);
    return;
  }
  const auto& trace = std::get<cloud_client::CloudTraceEvent>(event);
  // Other traces, and cloud_kb traces that are not finished, are dropped before the flag is
  // touched.
  if (trace.id != "cloud_kb" || trace.status != "done") return;
  // Read by ask_stream_task after the turn: with the flag set, an empty hit list means that the
  // cloud looked and found nothing, and the local hits are not shown in its place.
  cloud_kb.store(true);
  std::string detail;
  // A count of 0 still reports a search with no match; only a missing count is worded as a skipped
  // lookup.
  if (trace.matched_count) {
    const std::string titles = join(trace.titles, " / ");
    if (is_chinese(lang)) {
      detail = fmt::format("云端 OKF 精准命中 {} 条：{}", *trace.matched_count, titles);
    } else if (lang == "ru") {
      detail = fmt::format("Найдено карточек OKF ({}): {}", *trace.matched_count, titles);
    } else {
      detail = fmt::format("Matched {} OKF v0.3 card(s): {}", *trace.matched_count, titles);
    }
  } else {
    detail = i18n::pick_lang_text(lang, "常规对话无需检索知识库", "Conversational query — skipped KB lookup",
                                  "Обычный диалог — без поиска в БЗ");
  }
  // Sent under "kb", the id of the earlier local search, so it reports on that same step. The
  // elapsed time is the cloud's own figure, not the time since the ask began.
  send_trace(events, "kb", "done",
             i18n::pick_lang_text(lang, "云端时效知识检索 (OKF v0.3)",
                                  "Time-Aware OKF v0.3 Knowledge Retrieval", "Поиск по базе знаний OKF v0.3"),
             detail, trace.matched_count.value_or(0), trace.elapsed_ms);
}

http::Task<std::optional<AskTurnOutcome>> agent_turn_stage(AskTurnInputs inputs) {
  // Declining happens before the loop starts or any event is sent, so the caller can run the plain
  // turn as if this stage did not exist.
  if (agent::contract::allowed_tool_names({inputs.tools_read, inputs.tools_change, inputs.tools_command})
          .empty())
    co_return std::nullopt;
  AskTurnOutcome outcome = co_await agent::driver::run_turn_loop(std::move(inputs));
  co_return outcome;
}

http::Task<AskTurnOutcome> plain_cloud_turn(AskTurnInputs in) {
  const auto& cloud = in.state.cloud;
  // A blank base counts as the cloud being switched off. The error carries no login flag, so the
  // user gets the local answer.
  if (text::trim(cloud.api_base).empty()) co_return std::unexpected(other("cloud API base disabled"));
  // A view into in.prompt, which stays valid across the awaits because in lives in this
  // coroutine's frame.
  const std::string_view trimmed = text::trim(in.prompt);
  if (trimmed.empty()) co_return std::unexpected(other("prompt is empty"));

  cloud_client::CloudQuillTurnRequest request;
  request.ui_lang = in.lang;
  request.intent_type = "diagnose";
  request.target_app = in.target_app;
  request.user_input = cloud_client::first_chars(trimmed, cloud_client::kPromptChars);
  request.os_summary.detected_tools = in.detected_tools;
  for (auto turn : cloud_client::history_window(in.history)) request.history.push_back(std::move(turn));
  // The relay hint is sent only when no provider context exists, so the two never go out together.
  request.relay_context = in.relay_text_mode && !in.provider_context;
  request.provider_context = in.provider_context;

  // Only a 401 without a login message on the first attempt comes round again; other results
  // return from inside the loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The cloud has just refused this session, so it is cleared before session_init runs again and
    // can hand out a token for the second attempt.
    if (attempt == 1) cloud_client::clear_cloud_session(cloud);
    auto session = co_await cloud_client::session_init(cloud);
    if (!session) co_return std::unexpected(from_cloud_error(session.error()));
    request.session_token = std::move(*session);
    // The stream client has no limit on the whole exchange, which a long
    // answer would outlast; a plain turn has no read gap either.
    auto opened = co_await cloud_client::open_turn_stream(std::nullopt, cloud, cloud.http_stream,
                                                          std::string(cloud_client::kTurnStreamPath),
                                                          cloud_client::write_turn_request(request));
    if (!opened) co_return std::unexpected(opened.error());
    const unsigned status = opened->status();
    if (status >= 200 && status <= 299) {
      // Shared because the handler adds to the leg while the stream is read, and finish_sse_event
      // takes the collected result afterwards.
      auto leg = std::make_shared<cloud_client::CloudStreamLeg>(cloud_client::new_stream_leg());
      const std::string lang = in.lang;
      const http::BodySender events = in.events;
      const auto flag = in.cloud_kb;
      // Built before the await: g++ 12 destroys a capturing temporary in an
      // await operand twice.
      cloud_client::EventHandler handler = [leg, lang, events, flag](std::string_view name,
                                                                     std::string_view data,
                                                                     const nlohmann::json& value) {
        cloud_client::apply_stream_event(*leg, name, data, value, [&](const cloud_client::StreamUiEvent& e) {
          map_cloud_stream_event(lang, events, *flag, e);
        });
      };
      // Returns when the stream has ended, and only then is the leg complete enough to finish. An
      // error in either step ends the turn without a second attempt, even if some deltas have been
      // sent.
      auto read = co_await cloud_client::read_event_stream(opened->body(), std::nullopt, std::move(handler));
      if (!read) co_return std::unexpected(read.error());
      auto finished = cloud_client::finish_sse_event(cloud_client::kTurnStreamName, std::move(*leg));
      if (!finished) co_return std::unexpected(finished.error());
      AskTurnSuccess s;
      s.reply = std::move(finished->response->reply);
      s.action = std::move(finished->response->action);
      s.kb_hits = std::move(finished->kb_hits);
      s.suggested_ops = std::move(finished->response->suggested_ops);
      co_return s;
    }
    // A body that asks for login ends the turn at once with the cloud's message. Another 401 is
    // taken as a stale session and tried once more; if the second attempt gets one too, it is
    // reported as a login failure.
    if (status == 401) {
      auto body = co_await cloud_client::read_body_or_gap(opened->body(), std::nullopt);
      if (auto message = cloud_client::login_required_error(body))
        co_return std::unexpected(CloudTurnError{true, *message});
      if (attempt == 0) continue;
      co_return std::unexpected(CloudTurnError{true, "login required"});
    }
    // Treated as an answer and not as a failure: the message and action from the body are shown to
    // the user, and no local fallback runs. The type checks leave a field empty when the body is
    // missing or has another form.
    if (status == 402 || status == 403) {
      auto body = co_await cloud_client::read_body_or_gap(opened->body(), std::nullopt);
      AskTurnSuccess s;
      if (body && body->is_object()) {
        if (auto m = body->find("message"); m != body->end() && m->is_string())
          s.reply = m->get<std::string>();
        if (auto a = body->find("action"); a != body->end() && a->is_string())
          s.action = a->get<std::string>();
      }
      // Nothing has been streamed on this path, so the whole message goes out as a single delta.
      if (!s.reply.empty()) send_delta(in.events, s.reply);
      co_return s;
    }
    // The cloud has no stream route here, so the whole reply is fetched in one call and then sent
    // as one delta.
    if (status == 404 || status == 405) {
      auto reply =
          co_await cloud_client::quill_turn(cloud, in.target_app, in.prompt, in.lang, in.history,
                                            in.detected_tools, in.provider_context, in.relay_text_mode);
      if (!reply) co_return std::unexpected(from_cloud_error(reply.error()));
      if (!reply->reply.empty()) send_delta(in.events, reply->reply);
      co_return from_reply(std::move(*reply));
    }
    // Any other status, such as 500, is not a login failure and leads to the local answer.
    co_return std::unexpected(other(fmt::format("quill/turn/stream returned HTTP {}", status)));
  }
  co_return std::unexpected(other("quill/turn/stream exhausted retry attempts"));
}

// Takes its arguments by value because it is spawned and goes on running after ask_stream has
// returned.
http::Task<void> ask_stream_task(app_state::AppState state, AskTikoPayload payload, http::BodySender events) {
  const auto started = std::chrono::steady_clock::now();
  const std::string lang = ask_lang(payload.lang);
  const StateView view = read_state(state);
  const bool relay_mode = co_await own_endpoint::relay_text_mode(state);

  send_trace(events, "env", "done",
             i18n::pick_lang_text(lang, "读取本机环境与已装工具", "Inspect local environment & tools",
                                  "Анализ локального окружения"),
             env_detail(lang, view.tools, view.runtimes), std::nullopt, ms_since(started));
  send_trace(events, "kb", "running", kb_label(lang), "", std::nullopt, ms_since(started));
  // Runs between the running and done events of the "kb" step. The partner filter comes after the
  // threshold, and the count reported next is what is left after both.
  auto kept =
      partner_mode::filter_kb_hits(keep_local_hits(payload.prompt, lang), view.relay, relay_mode, lang);
  send_trace(events, "kb", "done", kb_label(lang), kb_detail(lang, kept), kept.size(), ms_since(started));
  send_trace(events, "cloud", "running",
             i18n::pick_lang_text(lang, "Tolvane 云端大脑实时推理", "Tolvane Cloud Brain streaming",
                                  "Облачный мозг Tolvane генерирует ответ"),
             i18n::pick_lang_text(lang, "正在结合上下文组织方案与可执行动作...",
                                  "Synthesizing Markdown guide & safe PC actions...",
                                  "Формирование ответа и действий..."),
             std::nullopt, ms_since(started));

  AskTurnInputs in;
  in.state = state;
  in.events = events;
  // Set by the stream handler and read here after the turn, hence shared ownership.
  in.cloud_kb = std::make_shared<std::atomic<bool>>(false);
  in.prompt = payload.prompt;
  in.lang = lang;
  in.thread_id = payload.thread_id;
  in.target_app = payload.target_app;
  in.history = wire_history(payload.history);
  in.detected_tools = view.tools;
  in.provider_context = view.provider;
  in.relay_text_mode = relay_mode;
  in.tools_read = view.read;
  in.tools_change = view.change;
  in.tools_command = view.command;
  in.started = started;
  // Fetched now because in is moved into the plain turn below, while the flag is still needed when
  // the hits are chosen.
  const auto cloud_kb = in.cloud_kb;

  // Gets a copy of the inputs, so they are still whole for the plain turn if the agent loop
  // declines.
  std::optional<AskTurnOutcome> staged = co_await agent_turn_stage(in);
  if (!staged) staged = co_await plain_cloud_turn(std::move(in));
  AskTurnOutcome outcome = std::move(*staged);

  if (outcome) {
    track(state, "ai_turn_done", "ask_stream", "ok", lang, ms_since(started));
    send_trace(events, "cloud", "done",
               i18n::pick_lang_text(lang, "Tolvane 云端大脑实时推理", "Tolvane Cloud Brain streaming",
                                    "Облачный мозг Tolvane"),
               i18n::pick_lang_text(lang, "云端流式生成完成", "Stream completed", "Поток завершён"),
               std::nullopt, ms_since(started));
    std::vector<cloud_client::SuggestedPcOp> ops;
    // An agent turn sends no suggested operations. A plain turn uses the cloud's, or local
    // suggestions when the cloud named none.
    if (!outcome->agent)
      ops = !outcome->suggested_ops.empty() ? outcome->suggested_ops
                                            : pc_ops::suggest_ops(payload.prompt, lang, kept);
    // The cloud's hits are used if there are some or if the cloud reported a lookup. A lookup that
    // matched 0 therefore sends an empty list even with two local hits kept; without a lookup the
    // local hits, already filtered, are sent.
    std::vector<kb_store::KbSearchHit> hits =
        !outcome->kb_hits.empty() || cloud_kb->load()
            ? partner_mode::filter_kb_hits(std::move(outcome->kb_hits), view.relay, relay_mode, lang)
            : kept;
    send_done(events, outcome->reply, outcome->action, "cloud", hits, ops, ms_since(started), outcome->agent);
    co_return;
  }
  // The response has already begun, so the refusal arrives as reply text plus a done event with
  // the require_login action in place of a 401.
  if (outcome.error().login_required) {
    track(state, "auth_gate_hit", "ask_stream_cloud", "blocked_login", lang);
    send_delta(events, outcome.error().message);
    send_done(events, outcome.error().message, "require_login", "auth_gate", {}, {}, ms_since(started));
    co_return;
  }
  // Moves the "cloud" step from running to fallback before the local reply is sent.
  send_trace(events, "cloud", "fallback",
             i18n::pick_lang_text(lang, "切换本地知识引擎", "Switched to Local KB Engine",
                                  "Переключение на локальный движок"),
             i18n::pick_lang_text(lang, "云端暂不可达，已用内置 96 篇百科响应",
                                  "Cloud unreachable — answering from local 96-guide KB",
                                  "Облако недоступно — ответ из локальной базы"),
             std::nullopt, ms_since(started));
  // Built from the same kept hits that go into the done event, so the reply and the listed guides
  // agree.
  const LocalAnswer local = local_answer(state, payload.prompt, lang, kept);
  send_delta(events, local.reply);
  send_done(events, local.reply, local.action, "local_fallback", kept, local.ops, ms_since(started));
}

http::Task<http::Response> ask(app_state::AppState state, http::Request req) {
  auto payload = extract_ask_payload(req);
  if (!payload) co_return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token))
    co_return unauthorized(status);
  const std::string lang = ask_lang(payload->lang);
  // A refusal here comes before the search and the cloud call, so neither is spent on it.
  if (!auth_gate(state, "ask", lang)) co_return cloud_error_json(lang);
  track(state, "ai_turn_send", "ask", "ok", lang);

  const auto started = std::chrono::steady_clock::now();
  auto raw = keep_local_hits(payload->prompt, lang);
  const StateView view = read_state(state);
  const bool relay_mode = co_await own_endpoint::relay_text_mode(state);
  auto kept = partner_mode::filter_kb_hits(std::move(raw), view.relay, relay_mode, lang);

  auto turn = co_await cloud_client::quill_turn(state.cloud, payload->target_app, payload->prompt, lang,
                                                wire_history(payload->history), view.tools, view.provider,
                                                relay_mode);
  AskTikoResponse out;
  if (turn) {
    track(state, "ai_turn_done", "ask", "ok", lang, ms_since(started));
    out.reply = std::move(turn->reply);
    out.action = std::move(turn->action);
    out.source = "cloud";
    // Unlike the streamed route, this takes the cloud's hits even when the list is empty; the
    // local ones then only help to suggest operations.
    out.kb_hits = partner_mode::filter_kb_hits(std::move(turn->kb_hits), view.relay, relay_mode, lang);
    out.suggested_ops = !turn->suggested_ops.empty() ? std::move(turn->suggested_ops)
                                                     : pc_ops::suggest_ops(payload->prompt, lang, kept);
  } else if (turn.error().kind == cloud_client::CloudErrorKind::LoginRequired) {
    // Nothing has been sent yet on this route, so a login refusal by the cloud can still be a
    // proper 401.
    track(state, "auth_gate_hit", "ask_cloud", "blocked_login", lang);
    co_return cloud_error_json(lang);
  } else {
    // A cloud failure does not become an HTTP error: the local answer is returned as a normal
    // reply, and source tells the two apart.
    LocalAnswer local = local_answer(state, payload->prompt, lang, kept);
    out.reply = std::move(local.reply);
    out.action = std::move(local.action);
    out.source = "local_fallback";
    out.kb_hits = std::move(kept);
    out.suggested_ops = std::move(local.ops);
  }
  co_return json_reply_body(to_json(out));
}

// Not a coroutine: the checks run before a stream exists, so refusals are ordinary HTTP replies.
http::Response ask_stream(app_state::AppState state, const http::Request& req) {
  auto payload = extract_ask_payload(req);
  if (!payload) return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token)) return unauthorized(status);
  const std::string lang = ask_lang(payload->lang);
  if (!auth_gate(state, "ask", lang)) return cloud_error_json(lang);
  track(state, "ai_turn_send", "ask_stream", "ok", lang);
  // The task owns the sending end and the response the receiving end. The task is spawned, not
  // awaited, so the response can start while events are still being produced.
  auto [tx, rx] = http::body_channel();
  http::spawn(ask_stream_task(state, std::move(*payload), std::move(tx)));
  return http::sse_response(std::move(rx));
}

}  // namespace tv4::server
