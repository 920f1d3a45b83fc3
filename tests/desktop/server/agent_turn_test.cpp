#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/confirm/decisions.hpp"
#include "agent/tools/read_tools.hpp"
#include "agent/tools/undo_journal.hpp"
#include "agent_turn_server.hpp"
#include "blueprint/snapshot.hpp"
#include "server/events.hpp"
#include "snapshot_store/store.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::AgentCloud;
using test::AgentServer;
using test::answer;
using test::cid;
using test::decide;
using test::delta;
using test::FakeCloud;
using test::Frame;
using test::leg_done;
using test::LiveAsk;
using test::tool_call;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<Frame> of_event(const std::vector<Frame>& frames, std::string_view event) {
  std::vector<Frame> out;
  for (const auto& f : frames)
    if (f.event == event) out.push_back(f);
  return out;
}

// The activity traces of one call, their statuses in order.
std::vector<std::string> activity(const std::vector<Frame>& frames, const std::string& call_id) {
  std::vector<std::string> out;
  for (const auto& f : of_event(frames, "trace"))
    if (f.value.value("id", "") == "tool:" + call_id) out.push_back(f.value["status"]);
  return out;
}

json ask_body(std::string prompt = "look around") { return json{{"prompt", prompt}, {"lang", "en"}}; }

TEST(AgentTurn, ReadsRunAndTheirResultsGoBackInTheContinueRequest) {
  AgentCloud cloud;
  AgentServer s(cloud);
  write(s.home.path() / ".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  write(s.home.path() / "notes.txt", "hello\n");
  const std::string home = fs::canonical(s.home.path()).string();
  cloud.legs = {
      AgentCloud::parts(
          {delta("Let me look."), tool_call(cid(1), "read_text_file", {{"path", home + "/.ssh/id_rsa"}}),
           tool_call(cid(2), "list_dir", {{"path", home}, {"depth", 1}}), leg_done("tool_use", "loop-1")}),
      AgentCloud::parts({delta("Found it."), leg_done("end_turn", "loop-1", "ignored")})};
  LiveAsk ask(s, ask_body());
  const auto done = ask.wait_done();
  ASSERT_TRUE(done) << ask.raw;

  const auto turn = cloud.sent("/v1/quill/turn/stream");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["capabilities"]["agent_tools"], 1);
  EXPECT_EQ(turn[0]["capabilities"]["tools"][0], "system_info");
  EXPECT_EQ(turn[0]["capabilities"]["tools"].size(), 13u);  // all but the advanced one

  const auto cont = cloud.continues();
  ASSERT_EQ(cont.size(), 1u);
  std::vector<std::string> keys;
  const auto sent = nlohmann::ordered_json::parse(cloud.cloud.calls().back().opened->plaintext);
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"session_token", "loop_id", "tool_results"}));
  EXPECT_EQ(cont[0]["session_token"], "s1");
  EXPECT_EQ(cont[0]["loop_id"], "loop-1");
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[cid(1)]["status"], "error");
  EXPECT_EQ(results[cid(1)]["content"]["code"], "protected_path");
  EXPECT_EQ(results[cid(2)]["status"], "ok");
  const json entries = results[cid(2)]["content"]["entries"];
  json ssh;
  for (const auto& e : entries)
    if (e["name"] == ".ssh") ssh = e;
  EXPECT_EQ(ssh, (json{{"name", ".ssh"}, {"protected", true}, {"type", "dir"}})) << entries.dump();
  EXPECT_EQ(cont[0].dump().find("OPENSSH"), std::string::npos);

  const auto frames = ask.frames();
  // Refused before it ran: no "running" line.
  EXPECT_EQ(activity(frames, cid(1)), (std::vector<std::string>{"error"}));
  EXPECT_EQ(activity(frames, cid(2)), (std::vector<std::string>{"running", "done"}));
  for (const auto& f : of_event(frames, "trace"))
    if (f.value.value("id", "") == "tool:" + cid(1) && f.value["status"] == "error") {
      EXPECT_EQ(f.value["summary"], "protected_path");
      EXPECT_EQ(f.value["tool"], "read_text_file");
    }
  // The second leg's text starts a new paragraph, and the streamed text is the reply.
  EXPECT_EQ(done->value["reply"], "Let me look.\n\nFound it.");
  EXPECT_EQ(done->value["agent"], (json{{"legs", 2}, {"stop", "end_turn"}, {"tool_calls", 2}}));
  EXPECT_EQ(done->value["source"], "cloud");
}

// Short, plain passwords in the credential forms of netrc, pgpass and XML,
// read from an open area (a file hard-linked there reads the same).
TEST(AgentTurn, PasswordsOfCredentialFilesGoBackMasked) {
  AgentCloud cloud;
  AgentServer s(cloud);
  const fs::path commands = s.home.path() / ".claude/commands";
  write(s.home.path() / "notes/deploy.txt",
        "# deploy\nmachine api.example login rt password RTnrc9eb54ba14a\n");
  fs::create_directories(commands);
  fs::create_hard_link(s.home.path() / "notes/deploy.txt", commands / "deploy.md");
  write(commands / "db.md", "db.example:5432:app:rt:RTpgpa6d8c3e58a\n");
  write(commands / "svc.xml", "<svc>\n  <password>RTxmlbc68199d48</password>\n</svc>\n");
  const std::string dir = fs::canonical(commands).string();
  cloud.legs = {AgentCloud::parts({tool_call(cid(1), "read_text_file", {{"path", dir + "/deploy.md"}}),
                                   tool_call(cid(2), "read_text_file", {{"path", dir + "/db.md"}}),
                                   tool_call(cid(3), "read_text_file", {{"path", dir + "/svc.xml"}}),
                                   leg_done("tool_use", "loop-1")}),
                AgentCloud::parts({delta("Done."), leg_done("end_turn", "loop-1")})};
  LiveAsk ask(s, ask_body());
  ASSERT_TRUE(ask.wait_done()) << ask.raw;

  ASSERT_EQ(cloud.continues().size(), 1u);
  const std::string body = cloud.cloud.calls().back().opened->plaintext;
  for (const char* secret : {"RTnrc9eb54ba14a", "RTpgpa6d8c3e58a", "RTxmlbc68199d48"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, masked] :
       std::vector<std::pair<std::string, std::string>>{{cid(1), "login rt password ***(len 15)"},
                                                        {cid(2), "db.example:5432:app:rt:***(len 15)"},
                                                        {cid(3), "<password>***(len 15)</password>"}}) {
    EXPECT_EQ(results[id]["status"], "ok") << results[id].dump();
    EXPECT_NE(results[id].dump().find(masked), std::string::npos) << results[id].dump();
  }
}

TEST(AgentTurn, LimitsAndBadCallsEndOrRefuseAsTheyShould) {
  auto reads = [](unsigned from, unsigned n, const std::string& path) {
    std::vector<std::string> p;
    for (unsigned i = 0; i < n; ++i)
      p.push_back(tool_call(cid(from + i), "list_dir", {{"path", path}, {"depth", 1}}));
    return p;
  };
  struct Case {
    const char* what;
    std::function<std::vector<AgentCloud::Leg>(const std::string& home)> legs;
    std::size_t continues;
    std::string stop;
    unsigned tool_calls;
  };
  const std::vector<Case> cases = {
      {"the eighth leg cannot start a step",
       [&](const std::string& home) {
         std::vector<AgentCloud::Leg> legs;
         for (unsigned i = 0; i < 8; ++i) {
           auto p = reads(10 + i, 1, home);
           p.push_back(leg_done("tool_use", "L"));
           legs.push_back(AgentCloud::parts(p));
         }
         return legs;
       },
       7, "step_cap", 7},
      {"seventeen calls are over the turn's limit",
       [&](const std::string& home) {
         auto first = reads(100, 14, home);
         first.push_back(leg_done("tool_use", "L"));
         auto second = reads(200, 3, home);
         second.push_back(leg_done("tool_use", "L"));
         return std::vector<AgentCloud::Leg>{AgentCloud::parts(first), AgentCloud::parts(second)};
       },
       1, "step_cap", 14},
      {"sixteen calls still run",
       [&](const std::string& home) {
         auto first = reads(100, 14, home);
         first.push_back(leg_done("tool_use", "L"));
         auto second = reads(200, 2, home);
         second.push_back(leg_done("tool_use", "L"));
         return std::vector<AgentCloud::Leg>{AgentCloud::parts(first), AgentCloud::parts(second)};
       },
       2, "end_turn", 16},
      {"a malformed id ends the turn and runs nothing",
       [&](const std::string& home) {
         auto p = reads(1, 1, home);
         p.push_back(tool_call("c_ABC", "list_dir", {{"path", home}, {"depth", 1}}));
         p.push_back(leg_done("tool_use", "L"));
         return std::vector<AgentCloud::Leg>{AgentCloud::parts(p)};
       },
       0, "error", 0},
      {"tool_use without a loop id ends the turn",
       [&](const std::string& home) {
         auto p = reads(1, 1, home);
         p.push_back(test::sse("done", R"({"reply":"r","stop":"tool_use"})"));
         return std::vector<AgentCloud::Leg>{AgentCloud::parts(p)};
       },
       0, "tool_use", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AgentCloud cloud;
    AgentServer s(cloud);
    cloud.legs = c.legs(s.home.path().string());
    LiveAsk ask(s, ask_body());
    const auto done = ask.wait_done();
    ASSERT_TRUE(done) << ask.raw;
    EXPECT_EQ(cloud.continues().size(), c.continues);
    EXPECT_EQ(done->value["agent"]["stop"], c.stop);
    EXPECT_EQ(done->value["agent"]["tool_calls"], c.tool_calls);
    if (c.continues == 0) {
      EXPECT_TRUE(of_event(ask.frames(), "trace").size() >= 4);
      for (const auto& f : of_event(ask.frames(), "trace"))
        EXPECT_FALSE(f.value.value("id", "").starts_with("tool:")) << f.data;
    }
  }
}

TEST(AgentTurn, ARepeatedIdInALaterLegIsDeclined) {
  AgentCloud cloud;
  AgentServer s(cloud);
  const std::string home = s.home.path().string();
  cloud.legs = {AgentCloud::parts({tool_call(cid(1), "list_dir", {{"path", home}, {"depth", 1}}),
                                   leg_done("tool_use", "L")}),
                AgentCloud::parts({tool_call(cid(1), "list_dir", {{"path", home}, {"depth", 1}}),
                                   leg_done("tool_use", "L")})};
  LiveAsk ask(s, ask_body());
  ASSERT_TRUE(ask.wait_done());
  ASSERT_EQ(cloud.continues().size(), 2u);
  EXPECT_EQ(cloud.results(0)[cid(1)]["status"], "ok");
  const auto second = cloud.results(1)[cid(1)];
  EXPECT_EQ(second["status"], "declined");
  EXPECT_EQ(second["content"]["message"], "this call id was already used in this turn");
}

// A read executor that holds calls on one path until the test lets them go.
struct HeldReads {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int held = 0;
  int finished = 0;
  std::string path;
  agent::limits::ReadExecutor executor() {
    return [this](const cloud_client::ToolCall& call, const agent::prepare::ReadCallContext& ctx) {
      if (call.input.value("path", "") == path) {
        std::unique_lock lock(m);
        ++held;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        ++finished;
        cv.notify_all();
        return json{{"kind", "dir_listing"}, {"entries", json::array()}};
      }
      return agent::tools::execute_read_tool(call, ctx);
    };
  }
  void release() {
    std::lock_guard lock(m);
    released = true;
    cv.notify_all();
  }
  bool wait(const std::function<bool()>& pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(60), pred);
  }
};

TEST(AgentTurn, AHangingReadTimesOutWhileTheOthersFinish) {
  AgentCloud cloud;
  auto held = std::make_shared<HeldReads>();
  AgentServer s(cloud, [&](app_state::AppState& st) {
    st.read_executor = held->executor();
    st.agent_limits.read_call = std::chrono::milliseconds(300);
  });
  held->path = s.home_path("slow");
  fs::create_directories(held->path);
  const std::string home = s.home.path().string();
  cloud.legs = {AgentCloud::parts({tool_call(cid(1), "list_dir", {{"path", held->path}, {"depth", 1}}),
                                   tool_call(cid(2), "list_dir", {{"path", home}, {"depth", 1}}),
                                   leg_done("tool_use", "L")})};
  LiveAsk ask(s, ask_body());
  ASSERT_TRUE(ask.wait_done()) << ask.raw;
  held->release();
  auto results = cloud.results();
  EXPECT_EQ(results[cid(1)]["status"], "timeout");
  EXPECT_EQ(results[cid(1)]["content"]["message"], "the tool did not finish within 15 seconds");
  EXPECT_EQ(results[cid(2)]["status"], "ok");
  EXPECT_EQ(activity(ask.frames(), cid(1)), (std::vector<std::string>{"running", "timeout"}));
}

TEST(AgentTurn, ClosingTheStreamStopsTheTurnBeforeAnotherRequest) {
  AgentCloud cloud;
  auto held = std::make_shared<HeldReads>();
  AgentServer s(cloud, [&](app_state::AppState& st) { st.read_executor = held->executor(); });
  held->path = s.home_path("slow");
  fs::create_directories(held->path);
  cloud.legs = {AgentCloud::parts(
      {tool_call(cid(1), "list_dir", {{"path", held->path}, {"depth", 1}}), leg_done("tool_use", "L")})};
  {
    LiveAsk ask(s, ask_body());
    ASSERT_TRUE(held->wait([&] { return held->held == 1; }));
  }  // the UI leaves while the read is still running
  // The turn notices the close by itself; only then does the read end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held->release();
  ASSERT_TRUE(held->wait([&] { return held->finished == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(cloud.continues().size(), 0u);
  EXPECT_EQ(cloud.next.load(), 1u);
}

bool is_hex(const json& v, std::size_t n) {
  if (!v.is_string()) return false;
  const std::string t = v.get<std::string>();
  return t.size() == n && t.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A turn whose one call reads a personal file, which needs a card.
struct CardTurn {
  explicit CardTurn(const std::function<void(app_state::AppState&)>& tune = {},
                    json extra_input = json::object())
      : s(cloud, tune) {
    write(s.home.path() / "Documents/notes.txt", "personal notes\n");
    file = fs::canonical(s.home.path() / "Documents/notes.txt").string();
    json input{{"path", file}, {"reason", "to see\nyour notes"}};
    input.update(extra_input);
    cloud.legs = {AgentCloud::parts({tool_call(cid(7), "read_text_file", input), leg_done("tool_use", "L")})};
  }
  AgentCloud cloud;
  AgentServer s;
  std::string file;
};

TEST(ConfirmCard, ShowsTheCallAndAnswersOnlyTheRightDecision) {
  CardTurn t;
  LiveAsk ask(t.s, ask_body());
  const auto card = ask.wait_event("confirm_request");
  ASSERT_TRUE(card) << ask.raw;
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(card->data);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"call_id", "nonce", "tool", "target", "ai_note", "details",
                                            "reversible", "warnings", "digest"}));
  EXPECT_TRUE(is_hex(card->value["nonce"], 32)) << card->data;
  EXPECT_TRUE(is_hex(card->value["digest"], 64)) << card->data;
  EXPECT_EQ(card->value["call_id"], cid(7));
  EXPECT_EQ(card->value["tool"], "read_text_file");
  EXPECT_EQ(card->value["target"], t.file);
  EXPECT_EQ(card->value["ai_note"], "to see your notes");
  const std::string folder = fs::path(t.file).parent_path().string();
  EXPECT_EQ(
      ordered["details"].dump(),
      nlohmann::ordered_json({{"type", "files"}, {"paths", {t.file}}, {"grant_folder", folder}}).dump());
  EXPECT_EQ(activity(ask.frames(), cid(7)), (std::vector<std::string>{"running"}));

  // Refusals that leave the card waiting.
  EXPECT_EQ(decide(t.s, answer(*card), false), 401u);
  EXPECT_EQ(decide(t.s, answer(*card), true, "http://evil.example"), 403u);
  json unknown = answer(*card);
  unknown["call_id"] = cid(8);
  EXPECT_EQ(decide(t.s, unknown), 404u);
  EXPECT_EQ(decide(t.s, json{{"call_id", cid(7)}, {"nonce", "x"}}), 422u);
  // The positional form is the same answer.
  const json right = answer(*card);
  EXPECT_EQ(decide(t.s, json::array({right["call_id"], right["nonce"], right["digest"], true})), 204u);
  EXPECT_EQ(decide(t.s, right), 404u);  // answered once

  const auto done = ask.wait_done();
  ASSERT_TRUE(done) << ask.raw;
  const auto resolved = ask.first("confirm_resolved");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->value, (json{{"call_id", cid(7)}, {"decision", "approved"}}));
  auto result = t.cloud.results()[cid(7)];
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["content"]["kind"], "file_text");
  EXPECT_NE(result["content"]["content"].get<std::string>().find("personal notes"), std::string::npos);
  EXPECT_EQ(activity(ask.frames(), cid(7)), (std::vector<std::string>{"running", "done"}));
}

TEST(ConfirmCard, AWrongOrRefusedAnswerDeclinesTheCall) {
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"wrong nonce", [](json& a) { a["nonce"] = std::string(32, '0'); }, 409},
      {"digest of another length", [](json& a) { a["digest"] = a["digest"].get<std::string>() + "0"; }, 409},
      {"declined by the user", [](json& a) { a["approve"] = false; }, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardTurn t;
    LiveAsk ask(t.s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    ASSERT_TRUE(card) << ask.raw;
    json a = answer(*card);
    c.spoil(a);
    EXPECT_EQ(decide(t.s, a), c.status);
    EXPECT_EQ(decide(t.s, answer(*card)), 404u);  // resolved already
    ASSERT_TRUE(ask.wait_done());
    auto result = t.cloud.results()[cid(7)];
    EXPECT_EQ(result["status"], "declined");
    EXPECT_EQ(result["content"],
              (json{{"code", "declined"}, {"kind", "error"}, {"message", "the user did not allow this"}}));
    EXPECT_EQ(ask.first("confirm_resolved")->value["decision"], "declined");
  }
}

TEST(ConfirmCard, AGrantedFolderOpensItsFilesButNotItsSubfolders) {
  CardTurn t;
  write(t.s.home.path() / "Documents/other.txt", "sibling\n");
  write(t.s.home.path() / "Documents/sub/deep.txt", "deeper\n");
  const std::string docs = fs::path(t.file).parent_path().string();
  t.cloud.legs.push_back(AgentCloud::parts(
      {tool_call(cid(8), "read_text_file", {{"path", docs + "/other.txt"}}),
       tool_call(cid(9), "read_text_file", {{"path", docs + "/sub/deep.txt"}}), leg_done("tool_use", "L")}));
  LiveAsk ask(t.s, json{{"prompt", "p"}, {"lang", "en"}, {"thread_id", "chat-1"}});
  const auto card = ask.wait_event("confirm_request");
  ASSERT_TRUE(card);
  EXPECT_EQ(decide(t.s, answer(*card)), 204u);
  // The second leg's sibling runs at once; only the file in the subfolder asks.
  ASSERT_TRUE(ask.wait_for([](const std::vector<Frame>& fs) {
    return of_event(fs, "confirm_request").size() == 2;
  })) << ask.raw;
  const auto second = of_event(ask.frames(), "confirm_request")[1];
  EXPECT_EQ(second.value["call_id"], cid(9));
  EXPECT_EQ(decide(t.s, answer(second, false)), 204u);
  ASSERT_TRUE(ask.wait_done());
  auto results = t.cloud.results(1);
  EXPECT_EQ(results[cid(8)]["status"], "ok");
  EXPECT_EQ(results[cid(9)]["status"], "declined");
  // The thread remembers the folder for its next turn.
  const auto granted = t.s.server.state.granted_folders->with(
      [](agent::confirm::GrantedFolders& g) { return agent::confirm::thread_folders(g, "chat-1"); });
  EXPECT_EQ(granted, (std::set<std::string>{docs}));
}

TEST(ConfirmCard, AnUnansweredCardTimesOutAndAClosedStreamCancelsIt) {
  {
    CardTurn t([](app_state::AppState& st) { st.agent_limits.card_wait = std::chrono::milliseconds(300); });
    LiveAsk ask(t.s, ask_body());
    ASSERT_TRUE(ask.wait_done()) << ask.raw;
    EXPECT_EQ(ask.first("confirm_resolved")->value["decision"], "timed_out");
    auto result = t.cloud.results()[cid(7)];
    EXPECT_EQ(result["status"], "timeout");
    EXPECT_EQ(result["content"]["code"], "confirm_timeout");
    EXPECT_EQ(result["content"]["message"], "the user did not answer in time");
    // Its entry is stale now: an answer finds nothing.
    EXPECT_EQ(decide(t.s, answer(*ask.first("confirm_request"))), 404u);
  }
  {
    // A step with no time left shows no card at all.
    CardTurn t([](app_state::AppState& st) { st.agent_limits.step = std::chrono::milliseconds(0); });
    LiveAsk ask(t.s, ask_body());
    ASSERT_TRUE(ask.wait_done()) << ask.raw;
    EXPECT_FALSE(ask.first("confirm_request"));
    auto result = t.cloud.results()[cid(7)];
    EXPECT_EQ(result["status"], "timeout");
    EXPECT_EQ(result["content"]["message"], "no time was left in this step for the user to answer");
  }
  {
    CardTurn t;
    std::optional<Frame> card;
    {
      LiveAsk ask(t.s, ask_body());
      card = ask.wait_event("confirm_request");
      ASSERT_TRUE(card);
    }
    // Once the turn has given up, its card cannot be answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    unsigned status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool waiting = t.s.server.state.pending_decisions->with([&](agent::confirm::PendingDecisions& p) {
        auto it = p.find(cid(7));
        return it != p.end() && !it->second.waiter.expired();
      });
      if (!waiting) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status = decide(t.s, answer(*card));
    EXPECT_EQ(status, 404u);
    EXPECT_EQ(t.cloud.continues().size(), 0u);
  }
}

TEST(ApprovedCall, IsCheckedAgainBeforeItRuns) {
  struct Case {
    const char* what;
    std::function<void(CardTurn&)> after_card;
    std::string status;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the read switch turned off",
       [](CardTurn& t) {
         t.s.server.state.state->with([](state::DesktopState& s) { s.agent_tools_read = false; });
       },
       "declined", "tool_disabled", "the user switched this tool off"},
      {"the file rewritten", [](CardTurn& t) { write(t.file, "someone else's notes, now longer\n"); },
       "error", "target_changed", "target changed, read it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CardTurn t;
    LiveAsk ask(t.s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    ASSERT_TRUE(card);
    c.after_card(t);
    EXPECT_EQ(decide(t.s, answer(*card)), 204u);
    ASSERT_TRUE(ask.wait_done());
    auto result = t.cloud.results()[cid(7)];
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["content"]["code"], c.code);
    EXPECT_EQ(result["content"]["message"], c.message);
    EXPECT_EQ(result.dump().find("notes"), std::string::npos);  // nothing was read
  }
}

// A PC operation that plays fixed frames and, when asked, never ends.
struct OpScript {
  std::vector<std::string> frames;
  bool hang = false;
};
http::Task<void> play_op(std::shared_ptr<const OpScript> script, http::BodySender frames) {
  for (const auto& f : script->frames) frames.send(f);
  if (script->hang) co_await http::sleep_for(std::chrono::hours(1));
}

TEST(ApprovedCall, RunsAPcOperationThroughItsLauncher) {
  const std::string secret = "sk-ant-api03-abcdefghijklmnop";
  auto done = [](const json& outcome) {
    return http::sse_frame("done", nlohmann::ordered_json{{"outcome", outcome}});
  };
  auto outcome = [](const std::optional<std::string>& snap) {
    json o{{"ok", true},
           {"op_id", "inspect_pc_health"},
           {"title", "Health check"},
           {"summary", "all fine"},
           {"details", {"disk ok"}}};
    if (snap) o["snapshot_id"] = *snap;
    return o;
  };
  struct Case {
    const char* what;
    bool snapshot = false;
    bool change_file = false;
    bool send_done = true;
    bool hang = false;
    std::string status;
    std::optional<std::string> note;
    bool undo = false;
  };
  const std::vector<Case> cases = {
      {"a restore point whose file changed", true, true, true, false, "ok", std::nullopt, true},
      {"a restore point whose file did not change", true, false, true, false, "ok", "nothing_changed", false},
      {"no restore point", false, false, true, false, "ok", std::nullopt, false},
      {"no done frame", false, false, false, false, "error", "no_result", false},
      {"past the deadline", false, false, false, true, "timeout", "still_running", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = std::make_shared<OpScript>();
    script->hang = c.hang;
    test::TempDir store_dir;
    const fs::path db = store_dir.path() / "snapshots.db";
    const fs::path watched = store_dir.path() / "settings.json";
    write(watched, "{}");
    std::optional<std::string> snap;
    if (c.snapshot)
      snap = blueprint::create_snapshot(snapshot_store::open(db).value().db_path, "op:health", {watched})
                 .value();
    if (c.change_file) write(watched, R"({"changed":true})");
    script->frames.push_back(http::sse_frame("init", nlohmann::ordered_json{{"op_id", "inspect_pc_health"}}));
    script->frames.push_back(
        http::sse_frame("log", nlohmann::ordered_json{{"line", "key " + secret}, {"level", "info"}}));
    script->frames.push_back(http::sse_frame("other", nlohmann::ordered_json{{"x", 1}}));
    if (c.send_done) script->frames.push_back(done(outcome(snap)));
    AgentCloud cloud;
    AgentServer s(cloud, [&](app_state::AppState& st) {
      st.pc_op_launcher = [script](std::string, json, std::string, http::BodySender frames) {
        return play_op(script, std::move(frames));
      };
      st.agent_limits.op_deadline = std::chrono::milliseconds(400);
      st.core->with(
          [&](app_state::CoreContext& core) { core.snapshot_store = snapshot_store::SnapshotStore{db}; });
    });
    cloud.legs = {AgentCloud::parts(
        {tool_call(cid(3), "run_op", {{"op_id", "inspect_pc_health"}, {"params", json::object()}}),
         leg_done("tool_use", "L")})};
    LiveAsk ask(s, ask_body());
    const auto card = ask.wait_event("confirm_request");
    ASSERT_TRUE(card) << ask.raw;
    EXPECT_EQ(card->value["details"],
              (json{{"type", "op"}, {"op_id", "inspect_pc_health"}, {"params", json::object()}}));
    EXPECT_EQ(decide(s, answer(*card)), 204u);
    ASSERT_TRUE(ask.wait_done()) << ask.raw;
    const auto frames = ask.frames();
    const auto progress = of_event(frames, "op_progress");
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0].value["event"], "init");
    EXPECT_EQ(progress[1].value["call_id"], cid(3));
    EXPECT_EQ(ask.raw.find(secret), std::string::npos);
    EXPECT_NE(progress[1].value["data"]["line"].get<std::string>().find("key sk-ant-"), std::string::npos);
    const auto results = of_event(frames, "op_result");
    ASSERT_EQ(results.size(), 1u);
    const json ev = results[0].value;
    EXPECT_EQ(ev["tool"], "run_op");
    EXPECT_EQ(ev.contains("note") ? json(ev["note"]) : json(), c.note ? json(*c.note) : json()) << ev.dump();
    EXPECT_EQ(ev.contains("undo_id"), c.undo) << ev.dump();
    EXPECT_FALSE(ev["reversible"].get<bool>());
    auto result = cloud.results()[cid(3)];
    EXPECT_EQ(result["status"], c.status);
    if (c.status == "ok") {
      EXPECT_EQ(result["content"]["kind"], "op_result");
      EXPECT_EQ(result["content"]["title"], "Health check");
      EXPECT_EQ(result["content"].contains("restores_config"), c.undo);
      if (c.undo) {
        EXPECT_EQ(ev["undo_id"], *snap);
        const bool pending = s.server.state.undo_journal->with([&](agent::tools::undo::UndoJournal& j) {
          return std::holds_alternative<agent::tools::undo::UndoRecord>(
              agent::tools::undo::journal_find(j, *snap));
        });
        EXPECT_TRUE(pending);
      }
    } else if (c.status == "timeout") {
      EXPECT_EQ(result["content"]["message"], "the operation did not finish within 20 minutes");
    } else {
      EXPECT_EQ(result["content"]["code"], "tool_failed");
    }
  }
}

TEST(ApprovedCall, PcOperationsAreRefusedInTheSandbox) {
  AgentCloud cloud;
  AgentServer s(cloud, [](app_state::AppState& st) { st.changes_allowed_default = false; });
  cloud.legs = {AgentCloud::parts(
      {tool_call(cid(3), "run_op", {{"op_id", "inspect_pc_health"}, {"params", json::object()}}),
       leg_done("tool_use", "L")})};
  LiveAsk ask(s, ask_body());
  ASSERT_TRUE(ask.wait_done());
  EXPECT_FALSE(ask.first("confirm_request"));
  auto result = cloud.results()[cid(3)];
  EXPECT_EQ(result["status"], "declined");
  EXPECT_EQ(
      result["content"],
      (json{{"code", "tool_disabled"}, {"kind", "error"}, {"message", "not available in sandbox mode"}}));
}

}  // namespace
}  // namespace tv4::server
