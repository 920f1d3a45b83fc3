/*
 * Sends prompts to the ask routes of a desktop server on loopback and checks the answers down to
 * the order of events and keys. Without a cloud the stream tells a fixed story: environment,
 * knowledge search, cloud attempt, fallback, one delta and a closing done event. With a
 * StreamCloud the first four frames stay the same, and the scripted cloud decides what follows.
 * Tests set the script before they start the AskServer, because the server is built with the
 * address of that cloud. The last test reads the raw connection to see deltas while the stream is
 * still open.
 */
#include "server/ask.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ask_server.hpp"
#include "support/fake_cloud.hpp"

namespace tv4::server {
namespace {

using nlohmann::json;
using test::AskServer;
using test::FakeCloud;
using test::Frame;

// The local fallback's reply when neither a guide nor an operation fits the prompt. The 422 and
// 500 cases below expect the same text, so a change of wording in the server has to be repeated
// here.
constexpr std::string_view kDefaultEn =
    "Tolvane has checked your computer. Open Relay check to test your relay and fix common problems, or "
    "install any of 22 AI apps from Apps; every change saves a restore point first.";

// Puts two tools in the map but marks just codex-cli as detected. The traces must then count 1
// tool and leave aider out, which shows that an entry in the map is not enough to be reported.
void seed_tool(state::DesktopState& s) {
  state::DetectedHostTool t;
  t.app_id = "codex-cli";
  t.detected = true;
  s.detected_host_tools["codex-cli"] = t;
  state::DetectedHostTool missing;
  missing.app_id = "aider";
  s.detected_host_tools["aider"] = missing;
  // The one runtime is what the Chinese trace counts as 1 beside the tool; the English and Russian
  // texts do not mention runtimes.
  s.detected_runtimes = {"node"};
  // Plain cloud turns: the agent tools are off.
  s.agent_tools_read = false;
  s.agent_tools_change = false;
}

// The data of a frame without its elapsed_ms, which varies.
std::string steady(const Frame& f) {
  // A copy, so the frame keeps its elapsed_ms for later checks. json sorts its keys on dump, so a
  // comparison through this function says nothing about the order on the wire.
  json v = f.value;
  v.erase("elapsed_ms");
  return v.dump();
}

// The prompt zzqv matches no guide, so the kb stage ends with matched_count 0 and is described as
// a local PC operation. With an empty cloud address the turn then goes trace running, trace
// fallback, delta, done, which makes seven frames in all.
TEST(AskStream, WithoutACloudAnswersLocallyInFixedOrder) {
  struct Case {
    std::string lang;
    // May be a prefix of the stream: Chinese lists five frames and Russian one, and the loop below
    // compares just as many as are listed.
    std::vector<std::pair<std::string, std::string>> want;  // event, data without elapsed_ms
  };
  const std::vector<Case> cases = {
      {"en",
       {{"trace",
         R"({"detail":"Detected 1 local tool(s): codex-cli","id":"env","label":"Inspect local environment & tools","status":"done"})"},
        {"trace", R"({"detail":"","id":"kb","label":"Search 96 AI setup guides","status":"running"})"},
        {"trace",
         R"({"detail":"Local PC operation request — routing straight to Tolvane","id":"kb","label":"Search 96 AI setup guides","matched_count":0,"status":"done"})"},
        {"trace",
         R"({"detail":"Synthesizing Markdown guide & safe PC actions...","id":"cloud","label":"Tolvane Cloud Brain streaming","status":"running"})"},
        {"trace",
         R"({"detail":"Cloud unreachable — answering from local 96-guide KB","id":"cloud","label":"Switched to Local KB Engine","status":"fallback"})"},
        {"delta", json{{"text", kDefaultEn}}.dump()},
        {"done", json{{"action", "reply_only"},
                      {"kb_hits", json::array()},
                      {"reply", kDefaultEn},
                      {"source", "local_fallback"},
                      {"suggested_ops", json::array()}}
                     .dump()}}},
      {"zh",
       {{"trace",
         R"({"detail":"已识别 1 款本机工具：codex-cli（运行时 1 项）","id":"env","label":"读取本机环境与已装工具","status":"done"})"},
        {"trace", R"({"detail":"","id":"kb","label":"检索 96 篇 AI 配置百科","status":"running"})"},
        {"trace",
         R"({"detail":"属于本机操作/运维场景，直连 Tolvane 引擎","id":"kb","label":"检索 96 篇 AI 配置百科","matched_count":0,"status":"done"})"},
        {"trace",
         R"({"detail":"正在结合上下文组织方案与可执行动作...","id":"cloud","label":"Tolvane 云端大脑实时推理","status":"running"})"},
        {"trace",
         R"({"detail":"云端暂不可达，已用内置 96 篇百科响应","id":"cloud","label":"切换本地知识引擎","status":"fallback"})"}}},
      {"ru",
       {{"trace",
         R"({"detail":"Обнаружено инструментов (1): codex-cli","id":"env","label":"Анализ локального окружения","status":"done"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    // A new server for each language, so no case sees state left by the one before.
    AskServer s("", false, seed_tool);
    auto res = s.post("/api/tiko/ask/stream", json{{"prompt", "zzqv"}, {"lang", c.lang}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u);
    EXPECT_EQ(res->header("Content-Type"), "text/event-stream; charset=utf-8");
    const auto frames = test::sse_frames(res->body);
    // Has to stop the test on failure, since the code below indexes up to frames[6].
    ASSERT_EQ(frames.size(), 7u) << res->body;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(frames[i].event, c.want[i].first);
      EXPECT_EQ(steady(frames[i]), c.want[i].second);
    }
    // Keys come out in byte order, elapsed_ms among them.
    EXPECT_TRUE(frames[0].data.starts_with(R"({"detail":)")) << frames[0].data;
    // Searched in the raw data, because steady() removes this key before the comparison above.
    EXPECT_NE(frames[0].data.find(R"(,"elapsed_ms":)"), std::string::npos);
    EXPECT_TRUE(frames[6].value.contains("elapsed_ms"));
    EXPECT_EQ(frames[6].value["source"], "local_fallback");
  }
}

// A prompt that does match guides keeps the same seven frames. Only the contents change: the count
// in the kb trace must equal the number of hits in the done event, and the reply opens with the
// guide it found instead of the default text.
TEST(AskStream, AKnowledgeBaseHitAnswersTheFallback) {
  AskServer s("");
  auto res = s.post("/api/tiko/ask/stream",
                    json{{"prompt", "how do I configure Claude Code with a relay api key"}, {"lang", "en"}});
  ASSERT_TRUE(res);
  const auto frames = test::sse_frames(res->body);
  ASSERT_EQ(frames.size(), 7u);
  const auto& kb = frames[2].value;
  ASSERT_GT(kb["matched_count"].get<int>(), 0) << frames[2].data;
  EXPECT_TRUE(kb["detail"].get<std::string>().starts_with("Matched ")) << kb.dump();
  const auto& done = frames[6].value;
  EXPECT_EQ(done["kb_hits"].size(), kb["matched_count"].get<std::size_t>());
  EXPECT_TRUE(
      done["reply"].get<std::string>().starts_with("Found the official Tolvane setup guide for you: **"))
      << done["reply"];
  // Hits inside the event are maps: their keys are sorted too.
  const auto first = nlohmann::ordered_json::parse(frames[6].data)["kb_hits"][0];
  // The hit was parsed with ordered_json, which keeps the order in which keys were sent. With json
  // the keys would be sorted by the parser and the check below would pass for any order.
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_GT(keys.size(), 5u);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
}

// The plain route has its own key order, reply first, unlike the stream's sorted events. Both
// paths must give the same shape, and the prompt about the cache must suggest exactly one
// operation.
TEST(Ask, PlainRouteAnswersFiveKeysInOrder) {
  AskServer s("");
  for (const char* path : {"/api/tiko/ask", "/api/quill/ask"}) {
    SCOPED_TRACE(path);
    auto res = s.post(path, json{{"prompt", "please clean my cache"}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u) << res->body;
    auto v = nlohmann::ordered_json::parse(res->body);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"reply", "action", "source", "kb_hits", "suggested_ops"}));
    EXPECT_EQ(v["source"], "local_fallback");
    ASSERT_EQ(v["suggested_ops"].size(), 1u);
    // Looks at the raw text, so op_id must come directly before label. In the stream's done event
    // the same object is sorted and label comes first.
    EXPECT_TRUE(res->body.find(R"({"op_id":"clean_pc_cache","label":)") != std::string::npos) << res->body;
  }
}

// With true as its second argument the server demands a login, and each of the three routes must
// refuse with plain JSON. That holds for the stream route too, whose refusal is a 401 and not an
// event stream.
TEST(Ask, GuardsComeBeforeAnyWork) {
  AskServer s("", true);
  // dump() sorts the keys, so the whole body can be compared as text: action, code, error,
  // message.
  const std::string want_en = json{{"action", "require_login"},
                                   {"code", "LOGIN_REQUIRED"},
                                   {"error", "login_required"},
                                   {"message", std::string(login_required_text("en"))}}
                                  .dump();
  for (const char* path : {"/api/tiko/ask", "/api/quill/ask", "/api/tiko/ask/stream"}) {
    SCOPED_TRACE(path);
    auto res = s.post(path, json{{"prompt", "hi"}, {"lang", "en"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401u);
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    EXPECT_EQ(res->body, want_en);
    auto ru = s.post(path, json{{"prompt", "hi"}, {"lang", "ru"}});
    EXPECT_NE(ru->body.find(std::string(login_required_text("ru"))), std::string::npos);
    // The last argument leaves out the session token. This server also demands a login, so getting
    // the loopback refusal instead of LOGIN_REQUIRED shows that the token is checked first.
    auto no_token = s.post(path, json{{"prompt", "hi"}}, false);
    EXPECT_EQ(no_token->status, 401u);
    EXPECT_EQ(no_token->body, "unauthorized loopback request");
  }
}

// The score a hit needs depends on the operations found for the prompt. With none, 18.0 is just
// enough and 17.9 is not. With clean_pc_cache alone, 20.0 is dropped and 26.0 kept, yet the same
// 20.0 is kept once heal_network_proxy stands beside it.
TEST(Ask, ThresholdsDependOnTheSuggestedOperations) {
  auto hit = [](double score) {
    kb_store::KbSearchHit h;
    h.score = score;
    return h;
  };
  // Sets the id alone, so the expected results rest on op_id and not on label or risk.
  auto op = [](std::string id) {
    cloud_client::SuggestedPcOp o;
    o.op_id = std::move(id);
    return o;
  };
  struct Case {
    std::vector<std::string> ops;
    double score;
    bool kept;
  };
  const Case cases[] = {
      {{"clean_pc_cache"}, 20.0, false},
      {{"clean_pc_cache"}, 26.0, true},
      {{"inspect_pc_health", "scan_ai_usage_report"}, 25.9, false},
      {{"clean_pc_cache", "heal_network_proxy"}, 20.0, true},
      {{}, 18.0, true},
      {{}, 17.9, false},
  };
  for (const auto& c : cases) {
    std::vector<cloud_client::SuggestedPcOp> ops;
    for (const auto& id : c.ops) ops.push_back(op(id));
    // One hit goes in, so the result has one element if it passed the threshold and none if it did
    // not.
    EXPECT_EQ(apply_kb_threshold({hit(c.score)}, ops).size(), c.kept ? 1u : 0u) << c.score;
  }
}

// A cloud whose session opens and whose stream route plays a script.
struct StreamCloud {
  // Has no default, and calling an empty std::function throws, so a test sets this before its
  // first stream request.
  std::function<FakeCloud::Answer(const FakeCloud::Call&)> on_stream;
  // The plain turn fails unless a test replaces it, so a reply that appears with this default
  // cannot have come from that route.
  std::function<FakeCloud::Answer(const FakeCloud::Call&)> on_turn = [](const FakeCloud::Call&) {
    return test::sealed(500, "{}");
  };
  // The handler captures this, so a StreamCloud must stay where it was built and not be copied or
  // moved. Members are destroyed in reverse order, so the cloud goes before the two functions it
  // calls.
  FakeCloud cloud{[this](const FakeCloud::Call& c) {
    if (c.path == "/v1/quill/session/init")
      return test::sealed(200, R"({"session_token":"s1","expires_in":3600})");
    if (c.path == "/v1/quill/turn/stream") return on_stream(c);
    if (c.path == "/v1/quill/turn") return on_turn(c);
    return test::sealed(404, "{}");
  }};
  // The request paths in the order of calls(), which lets a test check which routes were tried and
  // how often the session was opened.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : cloud.calls()) out.push_back(c.path);
    return out;
  }
};

// Runs one complete turn on a server that lives just for this call. No response gives an empty
// list, so callers check the size before they index.
std::vector<Frame> ask_stream_frames(StreamCloud& cloud, const json& body) {
  AskServer s(cloud.cloud.base(), false, seed_tool);
  auto res = s.post("/api/tiko/ask/stream", body);
  if (!res) return {};
  return test::sse_frames(res->body);
}

// Each case scripts one answer of the stream route and names the events that must follow the first
// four frames. A cloud answer ends in trace and done, a fallback puts its trace before the local
// delta, and a login refusal has no further trace at all.
TEST(AskStreamCloud, StatusesAndStreamsDecideTheOutcome) {
  using test::sse;
  // A delta line of exactly the line limit, and one byte more.
  const auto delta_line = [](std::size_t size) {
    // The size counts the data line with its "data: " prefix but without the newline. Head and
    // tail take 15 and 2 bytes, so a size of 1,048,576 leaves room for 1,048,559 letters.
    const std::string head = R"(data: {"text":")";
    const std::string tail = R"("})";
    return "event: delta\n" + head + std::string(size - head.size() - tail.size(), 'y') + tail + "\n\n";
  };
  struct Case {
    const char* what;
    std::function<FakeCloud::Answer(const FakeCloud::Call&)> stream;
    std::string action;
    std::string source;
    std::string reply;                // empty: not checked
    std::vector<std::string> events;  // the events after "trace" cloud running
  };
  const std::vector<Case> cases = {
      {"a streamed answer",
       [](const FakeCloud::Call&) {
         // The second event ends its lines with CRLF and must be read like the others. The cloud's
         // done event supplies both the final reply and the action.
         return test::event_stream(
             {{sse("delta", R"({"text":"Hel"})"), {}},
              {"event: delta\r\ndata: {\"text\":\"lo\"}\r\n\r\n", {}},
              {"event: done\ndata: {\"reply\":\"Hello\",\"action\":\"diagnose\"}\n\n", {}}});
       },
       "diagnose",
       "cloud",
       "Hello",
       {"delta", "delta", "trace", "done"}},
      {"text only, split over chunks",
       [](const FakeCloud::Call&) {
         // The chunk border falls inside the JSON, so the reader has to join chunks before it
         // looks for lines. No done event follows: the reply is then built from the deltas,
         // trimmed from " hi " to "hi", and the action is reply_only.
         return test::event_stream({{"event: delta\ndata: {\"te", {}}, {"xt\":\" hi \"}\n\n", {}}});
       },
       "reply_only",
       "cloud",
       "hi",
       {"delta", "trace", "done"}},
      {"a line at the limit",
       [&](const FakeCloud::Call&) {
         // A line of exactly 1,048,576 bytes still passes as a normal delta.
         return test::event_stream({{delta_line(1'048'576), {}}});
       },
       "reply_only",
       "cloud",
       "",
       {"delta", "trace", "done"}},
      {"a line one byte over the limit",
       [&](const FakeCloud::Call&) {
         // One byte more and the cloud's text is dropped: the first event is the fallback trace,
         // and the only delta is the local answer.
         return test::event_stream({{delta_line(1'048'577), {}}});
       },
       "reply_only",
       "local_fallback",
       "",
       {"trace", "delta", "done"}},
      {"401 LOGIN_REQUIRED",
       [](const FakeCloud::Call&) {
         // The code turns this into an auth_gate answer that shows the cloud's own message. The
         // next case lacks the code and still ends at the gate, with the text "login required".
         return test::plain(401, R"({"code":"LOGIN_REQUIRED","message":"sign in first"})");
       },
       "require_login",
       "auth_gate",
       "sign in first",
       {"delta", "done"}},
      {"401 twice without the code",
       [](const FakeCloud::Call&) { return test::plain(401, R"({"code":"nope"})"); },
       "require_login",
       "auth_gate",
       "login required",
       {"delta", "done"}},
      {"402 shows the cloud's message",
       [](const FakeCloud::Call&) {
         // A billing refusal counts as a cloud answer: message and action are passed on, and no
         // local fallback replaces them.
         return test::plain(402, R"({"message":"top up","action":"open_billing"})");
       },
       "open_billing",
       "cloud",
       "top up",
       {"delta", "trace", "done"}},
      {"422 falls back",
       [](const FakeCloud::Call&) { return test::plain(422, "{}"); },
       "reply_only",
       "local_fallback",
       std::string(kDefaultEn),
       {"trace", "delta", "done"}},
      {"500 falls back",
       [](const FakeCloud::Call&) { return test::plain(500, "oops", "text/plain"); },
       "reply_only",
       "local_fallback",
       std::string(kDefaultEn),
       {"trace", "delta", "done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamCloud cloud;
    cloud.on_stream = c.stream;
    const auto frames = ask_stream_frames(cloud, json{{"prompt", "zzqv"}, {"lang", "en"}});
    ASSERT_GE(frames.size(), 4u);
    std::vector<std::string> after;
    // Frames 0 to 3 are environment done, kb running, kb done and cloud running, so the part that
    // depends on the cloud starts at index 4.
    for (std::size_t i = 4; i < frames.size(); ++i) after.push_back(frames[i].event);
    EXPECT_EQ(after, c.events);
    const auto& done = frames.back().value;
    EXPECT_EQ(done["action"], c.action);
    EXPECT_EQ(done["source"], c.source);
    if (!c.reply.empty()) {
      EXPECT_EQ(done["reply"], c.reply);
    }
  }
}

// A 404 from the stream route does not lead to the local fallback. The server asks the plain turn
// route instead and sends its whole reply as a single delta, so the UI sees the usual sequence.
TEST(AskStreamCloud, NotFoundUsesThePlainTurnAsOneDelta) {
  StreamCloud cloud;
  cloud.on_stream = [](const FakeCloud::Call&) { return test::plain(404, ""); };
  cloud.on_turn = [](const FakeCloud::Call&) {
    return test::sealed(
        200,
        R"({"reply":"from the plain turn","suggested_ops":[{"op_id":"inspect_pc_health","label":"L","summary":"S"}]})");
  };
  const auto frames = ask_stream_frames(cloud, json{{"prompt", "zzqv"}, {"lang", "en"}});
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[4].event, "delta");
  EXPECT_EQ(frames[4].value["text"], "from the plain turn");
  EXPECT_EQ(frames[5].value["status"], "done");
  EXPECT_EQ(frames[6].value["source"], "cloud");
  // The cloud sent neither params nor risk, so they are filled in as null and "safe". The keys are
  // sorted, as elsewhere in the stream.
  EXPECT_EQ(frames[6].value["suggested_ops"][0].dump(),
            R"({"label":"L","op_id":"inspect_pc_health","params":null,"risk":"safe","summary":"S"})");
  // The session is opened once and serves both attempts.
  EXPECT_EQ(cloud.paths(),
            (std::vector<std::string>{"/v1/quill/session/init", "/v1/quill/turn/stream", "/v1/quill/turn"}));
}

// The cloud can report a knowledge search of its own. Its running event is not passed on, and its
// done event is rewritten as one more kb trace, which gives seven frames: four local ones, this
// trace, cloud done and done.
TEST(AskStreamCloud, TheCloudKnowledgeStageReplacesLocalHits) {
  StreamCloud cloud;
  cloud.on_stream = [](const FakeCloud::Call&) {
    return test::event_stream(
        {{test::sse("trace", R"({"id":"cloud_kb","status":"running"})"), {}},
         {test::sse(
              "trace",
              R"({"id":"cloud_kb","status":"done","matched_count":2,"titles":["a",3,"b"],"elapsed_ms":7})"),
          {}},
         {test::sse("done", R"({"reply":"r"})"), {}}});
  };
  const auto frames = ask_stream_frames(
      cloud, json{{"prompt", "how do I configure Claude Code with a relay api key"}, {"lang", "en"}});
  ASSERT_EQ(frames.size(), 7u);
  // The id cloud_kb becomes kb, while count and elapsed_ms are the cloud's. The title 3 is not a
  // string and is left out, so the detail reads "a / b".
  EXPECT_EQ(
      frames[4].data,
      R"({"detail":"Matched 2 OKF v0.3 card(s): a / b","elapsed_ms":7,"id":"kb","label":"Time-Aware OKF v0.3 Knowledge Retrieval","matched_count":2,"status":"done"})");
  // The local search did find guides, so the empty kb_hits below means that they were discarded.
  EXPECT_GT(frames[2].value["matched_count"].get<int>(), 0);
  EXPECT_EQ(frames[6].value["kb_hits"], json::array());
}

TEST(AskStreamCloud, SendsTheSealedTurnRequestAndStreamsDeltasAsTheyArrive) {
  // These three are captured by reference in the stream's callback, so they are declared before
  // the cloud and outlive it.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  StreamCloud cloud;
  cloud.on_stream = [&](const FakeCloud::Call&) {
    return test::event_stream(
        {{test::sse("delta", R"({"text":"first "})"), {}}, {test::sse("delta", R"({"text":"second"})"), [&] {
                                                              std::unique_lock lock(m);
                                                              // Waiting on the flag, not just on the signal, means
                                                              // that a notify sent before this point is not lost.
                                                              cv.wait(lock, [&] { return open; });
                                                            }}});
  };
  json history = json::array();
  // Eight turns, of which the last six are 2 to 7. Turn 5 has the role system and drops out,
  // leaving 2, 3, 4, 6 and 7; turn 7 is 900 letters long and must be cut to 800.
  for (int i = 0; i < 8; ++i)
    history.push_back({{"role", i == 5 ? "system" : (i % 2 ? "assistant" : "user")},
                       {"content", i == 7 ? std::string(900, 'h') : "turn " + std::to_string(i)}});
  AskServer s(cloud.cloud.base(), false, seed_tool);
  // A raw connection, because the test has to look at the body before the response is complete.
  test::RawConn conn(s.server->port());
  ASSERT_TRUE(conn.send(s.request_text("/api/tiko/ask/stream", json{{"prompt", "  why does Codex say 401  "},
                                                                    {"lang", "zh-tw"},
                                                                    {"target_app", "codex-cli"},
                                                                    {"history", history}})));
  std::string seen;
  // One deadline covers both read loops, so a stream that stalls fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find("first ") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    seen += conn.read_some(std::chrono::milliseconds(200));
  ASSERT_NE(seen.find("first "), std::string::npos);
  EXPECT_EQ(seen.find("event: done"), std::string::npos);  // the second delta is still held back
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  while (seen.find("event: done") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    seen += conn.read_some(std::chrono::milliseconds(200));
  EXPECT_NE(seen.find(R"("reply":"first second")"), std::string::npos);

  const auto calls = cloud.cloud.calls();
  // The session opening and the stream request; calls[1] below is the latter.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_TRUE(calls[1].opened);
  EXPECT_EQ(calls[1].headers.get("Accept"), "text/event-stream");
  // The decrypted request is parsed in its sent order, so the key list below checks the order of
  // the members as well as their names.
  const auto sent = nlohmann::ordered_json::parse(calls[1].opened->plaintext);
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_token", "ui_lang", "intent_type", "target_app",
                                            "user_input", "os_summary", "history"}));
  EXPECT_EQ(sent["session_token"], "s1");
  // The language tag is normalised from zh-tw, and the prompt below has lost the blanks around it.
  EXPECT_EQ(sent["ui_lang"], "zh-TW");
  EXPECT_EQ(sent["intent_type"], "diagnose");
  EXPECT_EQ(sent["user_input"], "why does Codex say 401");
  // Lists codex-cli but not aider, which is in the map without being detected.
  EXPECT_EQ(sent["os_summary"].dump(),
            R"({"app_version":"0.14.2","detected_tools":["codex-cli"],"os":"macos"})");
  ASSERT_EQ(sent["history"].size(), 5u);  // the last six, without the system turn
  EXPECT_EQ(sent["history"][0]["content"], "turn 2");
  EXPECT_EQ(sent["history"][4]["content"].get<std::string>().size(), 800u);
}

}  // namespace
}  // namespace tv4::server
