/*
 * Checks the endpoint that upgrades and optimizes an AI tool while streaming its progress as
 * server-sent events. A request claims the tool's slot in a shared registry, sends an init frame,
 * runs the job and its progress frames, frees the slot and ends with a done frame. The fixture
 * runs the server over a fake machine, and frames_of cuts a finished body back into events. Two
 * tests replace the job through set_optimizer_run to hold it open or make it throw.
 */
#include "server/upgrade_optimize.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>
#include <future>

#include "desktop/server/desktop_server.hpp"
#include "desktop/tool_optimizer/fixture.hpp"
#include "snapshot_store/store.hpp"
#include "telemetry/handle.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps the raw data text beside the parsed value, because parsing into json sorts the keys and
// would hide the order in which they were sent.
struct Frame {
  std::string event;
  std::string data_text;
  json data;
};

// Blocks end at a blank line, and a last block without one is still read. A block that does not
// start with an event line is skipped, as is one without a second line. Malformed data makes
// json::parse throw, which fails the calling test.
std::vector<Frame> frames_of(const std::string& body) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    const std::string block = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? body.size() : end + 2;
    const std::size_t nl = block.find('\n');
    if (block.rfind("event: ", 0) != 0 || nl == std::string::npos) continue;
    // Skips the newline and the six characters of "data: ". For "event: done" the newline is at
    // 11, so the name is the 4 characters from 7 and the data starts at 18.
    const std::string data = block.substr(nl + 7);
    out.push_back({block.substr(7, nl - 7), data, json::parse(data)});
  }
  return out;
}

// The server over a fake home: no run here reaches the real user's files.
struct OptimizerServer : ::testing::Test {
  // Declared before s, so the fake machine is set up before the server starts and is torn down
  // after it has gone.
  test::FakeMachine m;
  test::DesktopServer s;

  OptimizerServer() {
    s.state.core->with([&](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.snapshot_store = snapshot_store::open(s.dir.path() / "snapshots.db").value();
    });
    // applied() reads the telemetry queue, so recording is switched on for the tests.
    s.state.telemetry->enabled->store(true);
  }
  // Removes a job that a test has put in, so that it does not carry over into the next one.
  ~OptimizerServer() override { set_optimizer_run({}); }

  // A complete header line with its CRLF, so that callers can append further headers directly.
  std::string token() const { return "x-tolvane-token: " + s.state.session_token + "\r\n"; }
  std::optional<test::RawResponse> post(const std::string& body, bool with_token = true) {
    return s.request("POST", "/api/tools/upgrade-optimize/stream",
                     (with_token ? token() : std::string()) + "Content-Type: application/json\r\n", body);
  }
  // A failed request gives null JSON, which equals none of the expected objects, so the caller's
  // comparison fails.
  json runs() {
    auto res = s.request("GET", "/api/tools/optimizer-runs");
    return res && res->status == 200 ? json::parse(res->body) : json();
  }
  // Lists the recorded apply events as target and locale, for example "gemini-cli/en".
  std::vector<std::string> applied() const {
    std::vector<std::string> out;
    s.state.telemetry->queue->with([&](auto& q) {
      for (const auto& e : q)
        if (e.event_name == "optimizer_apply") out.push_back(e.target + "/" + e.locale);
    });
    return out;
  }
};

TEST_F(OptimizerServer, StreamSendsInitRunFramesAndDoneWithOutcomeAuditAndState) {
  m.put(".gemini/settings.json", "{}");
  // The unknown "extra" field must not cause a refusal.
  auto res = post(R"({"tool_id":"gemini-cli","mode":"optimize_only","lang":"en","extra":1})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(res->header("Content-Type"), "text/event-stream; charset=utf-8");
  const auto frames = frames_of(res->body);
  ASSERT_GE(frames.size(), 3u);

  EXPECT_EQ(frames[0].event, "init");
  // Compared as raw text, which fixes the alphabetical key order and the pending status of each
  // step at the start.
  EXPECT_EQ(frames[0].data_text,
            R"({"category":"config","op_id":"upgrade_optimize_tool","steps":[)"
            R"({"id":"detect","label":"Probe version & throttled config defaults","status":"pending"},)"
            R"({"id":"snapshot","label":"Create 1-second SHA-256 restore point","status":"pending"},)"
            R"({"id":"upgrade","label":"Upgrade to latest official release","status":"pending"},)"
            R"({"id":"optimize","label":"Apply each tool's config fixes losslessly","status":"pending"}],)"
            R"("target_files":["~/.gemini/settings.json"],"title":"Upgrading & optimizing AI tool config"})");

  // The sequence with the times masked.
  std::vector<std::string> shape;
  for (const auto& f : frames) {
    if (f.event != "init") {
      EXPECT_TRUE(f.data["elapsed_ms"].is_number_unsigned()) << f.event;
    }
    if (f.event == "step")
      shape.push_back("step " + f.data["step_id"].get<std::string>() + " " +
                      f.data["status"].get<std::string>());
    if (f.event == "metric") shape.push_back("metric " + f.data["key"].get<std::string>());
  }
  // With optimize_only the upgrade step goes straight to done without ever being reported as
  // running.
  EXPECT_EQ(shape,
            (std::vector<std::string>{"step detect running", "step detect done", "step snapshot running",
                                      "step snapshot done", "step upgrade done", "step optimize running",
                                      "metric unlocked_tools", "step optimize done"}));

  const Frame& done = frames.back();
  ASSERT_EQ(done.event, "done");
  const json& outcome = done.data["outcome"];
  EXPECT_TRUE(outcome["ok"]);
  EXPECT_EQ(outcome["title"], "Gemini CLI Upgrade & Config Optimization Complete");
  const std::string snap = outcome["snapshot_id"];
  EXPECT_TRUE(done.data_text.find(R"("outcome":{"details":)") != std::string::npos);
  EXPECT_EQ(done.data["audit"]["tools"].size(), 6u);
  EXPECT_EQ(done.data["audit"]["tools"][0]["tool_id"], "claude-code");
  // The snapshot of this run stands first in the list, and its id is the same value as its
  // SHA-256.
  const json& first = done.data["state"]["snapshots"][0];
  EXPECT_EQ(first["snapshot_id"], snap);
  EXPECT_EQ(first["sha256"], snap);
  EXPECT_EQ(first["target"], outcome["title"]);
  EXPECT_EQ(first["summary"], outcome["summary"]);
  EXPECT_FALSE(first["restored"]);
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and UTC is written as +00:00
  // and not as Z.
  EXPECT_TRUE(RE2::FullMatch(first["created_at"].get<std::string>(),
                             R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)"))
      << first["created_at"];

  // By the time the response is complete, the new snapshot must also be in the state file on disk.
  std::ifstream saved(s.state.state_path);
  const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find(snap), std::string::npos);
  EXPECT_EQ(applied(), (std::vector<std::string>{"gemini-cli/en"}));
  EXPECT_EQ(runs(), json::parse(R"({"running":[]})"));
}

TEST_F(OptimizerServer, BusyAnswersInTheRequestLanguageAndClaimsNothing) {
  // Claimed directly in the server's registry and held to the end of the test, so the requests
  // below for this tool, or for "all", find it busy.
  auto held = pc_ops::claim_optimizer_slot(s.state.optimizer_busy, "codex-cli");
  ASSERT_TRUE(held);
  EXPECT_EQ(runs(), json::parse(R"({"running":["codex-cli"]})"));
  struct Case {
    const char* body;
    const char* message;
  };
  // An unsupported language such as "fr" falls back to English, while an absent one gives
  // Simplified Chinese.
  for (const Case& c : {
           Case{R"({"tool_id":"codex-cli","lang":"en"})",
                "This tool is already being optimized. Please wait for it to finish."},
           Case{R"({"tool_id":"codex-cli","lang":"zh-HK"})", "這個工具正在優化中，請等它完成。"},
           Case{R"({"tool_id":"codex-cli","lang":"fr"})",
                "This tool is already being optimized. Please wait for it to finish."},
           Case{R"({"tool_id":"codex-cli"})", "这个工具正在优化中，请等它完成。"},
           Case{R"({"tool_id":"all","lang":"ja"})", "このツールは最適化中です。終わるまでお待ちください。"},
       }) {
    SCOPED_TRACE(c.body);
    auto res = post(c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 409u);
    const json body = json::parse(res->body);
    EXPECT_EQ(body["code"], "OPTIMIZER_BUSY");
    EXPECT_EQ(body["error"], "busy");
    // The id comes back as requested, so the last case reports "all" although codex-cli holds the
    // slot.
    EXPECT_EQ(body["tool_id"], json::parse(c.body)["tool_id"]);
    EXPECT_EQ(body["message"], c.message);
  }
  EXPECT_TRUE(applied().empty());

  // These ask for gemini-cli, which is free, so the refusal cannot come from the busy slot. A
  // foreign Origin is refused even with a valid token.
  for (const auto& [headers, status] :
       {std::pair<std::string, unsigned>{"", 401u},
        std::pair<std::string, unsigned>{token() + "Origin: https://evil.example\r\n", 403u}}) {
    auto res = s.request("POST", "/api/tools/upgrade-optimize/stream",
                         headers + "Content-Type: application/json\r\n", R"({"tool_id":"gemini-cli"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "");
  }
  auto missing = post(R"({"mode":"optimize_only"})");
  ASSERT_TRUE(missing);
  EXPECT_GE(missing->status, 400u);
  EXPECT_LT(missing->status, 500u);
  // The held slot is still the one entry, so no refused request left a claim behind or released
  // this one.
  EXPECT_EQ(runs(), json::parse(R"({"running":["codex-cli"]})"));
}

TEST(OptimizerRegistry, OneRunPerToolAndNoneBesideAll) {
  auto registry = std::make_shared<pc_ops::OptimizerRegistry>();
  auto claude = pc_ops::claim_optimizer_slot(registry, "claude-code");
  auto gemini = pc_ops::claim_optimizer_slot(registry, "gemini-cli");
  ASSERT_TRUE(claude && gemini);
  // "all" needs every tool free, so a single running tool is enough to block it.
  EXPECT_FALSE(pc_ops::claim_optimizer_slot(registry, "all"));
  // An id outside the catalogue runs, and is claimed, as Claude Code.
  EXPECT_FALSE(pc_ops::claim_optimizer_slot(registry, "no-such-tool"));
  EXPECT_EQ(pc_ops::running_optimizers(*registry), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  // Resetting the handle gives the slot back; both must go before "all" can be claimed.
  claude.reset();
  gemini.reset();
  auto all = pc_ops::claim_optimizer_slot(registry, "all");
  ASSERT_TRUE(all);
  for (const char* id : {"claude-code", "aider", "all", "x"})
    EXPECT_FALSE(pc_ops::claim_optimizer_slot(registry, id)) << id;
  all.reset();
  auto stray = pc_ops::claim_optimizer_slot(registry, "no-such-tool");
  ASSERT_TRUE(stray);
  EXPECT_EQ(stray->key(), "claude-code");
}

// A client may start the next run as soon as it sees done, so the slot has to be free before that
// frame goes out.
TEST_F(OptimizerServer, SlotIsReleasedBeforeDone) {
  std::promise<void> release;
  // A shared_future can be copied along with the lambda, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  set_optimizer_run([released](app_state::CoreContext&, const UpgradeOptimizeToolPayload& p, http::BodySender,
                               std::chrono::steady_clock::time_point) {
    // Holds the run between init and done until the test has looked at the running list.
    released.wait();
    tool_optimizer::RunOutcome out;
    out.ok = true;
    out.title = p.tool_id;
    return out;
  });
  // post() returns a whole response, which cannot exist while the job is blocked, so this test
  // reads the frames as they arrive.
  test::RawConn conn(s.port());
  ASSERT_TRUE(conn.ok());
  const std::string body = R"({"tool_id":"aider"})";
  ASSERT_TRUE(conn.send("POST /api/tools/upgrade-optimize/stream HTTP/1.1\r\nHost: " + s.host() +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n" + token() +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  std::string seen;
  // Both loops share this one deadline. Each read waits at most 200 ms, so the time is checked
  // again even when nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.find("event: init") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    seen += conn.read_some(std::chrono::milliseconds(200));
  EXPECT_EQ(runs(), json::parse(R"({"running":["aider"]})"));
  release.set_value();
  while (seen.find("event: done") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    seen += conn.read_some(std::chrono::milliseconds(200));
  ASSERT_NE(seen.find("event: done"), std::string::npos);
  // Asked right after done was seen, with no retry, so a slot freed later could be caught here.
  EXPECT_EQ(runs(), json::parse(R"({"running":[]})"));
}

TEST_F(OptimizerServer, AJobThatThrowsEndsWithTheOptimizerErrorOutcome) {
  set_optimizer_run([](app_state::CoreContext&, const UpgradeOptimizeToolPayload&, http::BodySender,
                       std::chrono::steady_clock::time_point) -> tool_optimizer::RunOutcome {
    // The exception text becomes the summary of the outcome, and the stream still ends with a
    // regular done frame.
    throw std::runtime_error("core lock poisoned");
  });
  auto res = post(R"({"tool_id":"all","lang":"ru"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  const auto frames = frames_of(res->body);
  // The job threw without sending anything, so just init and done remain.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data["title"], "Обновление и оптимизация ИИ-инструмента");
  EXPECT_EQ(frames[0].data["target_files"], json::array({"~/.tolvane/all.json"}));
  EXPECT_EQ(frames[1].event, "done");
  // The error title stays in English although the request asked for Russian and the init title
  // follows it.
  EXPECT_EQ(frames[1].data["outcome"],
            json::parse(R"({"details":[],"ok":false,"op_id":"upgrade_optimize_tool",
                                                       "summary":"core lock poisoned","title":"Optimizer error"})"));
  EXPECT_TRUE(frames[1].data["state"]["snapshots"].empty());
  // The slot must be released on the exception path too, or the tools would stay busy.
  EXPECT_EQ(runs(), json::parse(R"({"running":[]})"));
}

}  // namespace
}  // namespace tv4::server
