#include "server/install.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "desktop/server/desktop_server.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/handle.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Frame {
  std::string event;
  json data;
};

std::vector<Frame> frames_of(const std::string& body) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t end = body.find("\n\n", at);
    const std::string block = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? body.size() : end + 2;
    const std::size_t nl = block.find('\n');
    if (block.rfind("event: ", 0) != 0 || nl == std::string::npos) continue;
    out.push_back({block.substr(7, nl - 7), json::parse(block.substr(nl + 7))});
  }
  return out;
}

// The desktop server in sandbox mode with a restore-point store.
struct InstallServer : test::DesktopServer {
  InstallServer() {
    state.core->with([&](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.snapshot_store = snapshot_store::open(dir.path() / "snapshots.db").value();
    });
    state.telemetry->enabled->store(true);
  }
  std::string token() const { return "x-tolvane-token: " + state.session_token + "\r\n"; }
  std::vector<std::string> clicks() const {
    std::vector<std::string> out;
    state.telemetry->queue->with([&](auto& q) {
      for (const auto& e : q)
        if (e.event_name == "tool_install_click") out.push_back(e.target + "/" + e.locale);
    });
    return out;
  }
};

TEST(PlainInstall, RecordsSavesAndAnswersTheState) {
  InstallServer s;
  auto res = s.request("POST", "/api/apps/zed/install", s.token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["installed_apps"]["zed"]["api_source"], "tv4");
  const std::string snap = body["installed_apps"]["zed"]["last_snapshot_id"];
  ASSERT_FALSE(body["snapshots"].empty());
  EXPECT_EQ(body["snapshots"][0]["snapshot_id"], snap);
  EXPECT_EQ(body["snapshots"][0]["target"], "zed");
  std::ifstream saved(s.state.state_path);
  const std::string text{std::istreambuf_iterator<char>(saved), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find(snap), std::string::npos);
  // Zed's winget installer does not run here: configured, not installed by us.
  EXPECT_EQ(body["installed_apps"]["zed"]["installed"], false);
  EXPECT_NE(body["snapshots"][0]["summary"].get<std::string>().find("install it from its own site"),
            std::string::npos);
  const std::string settings = (s.dir.path() / "sandbox/appdata/zed/settings.json").string();
  std::ifstream zed(settings);
  const std::string written{std::istreambuf_iterator<char>(zed), std::istreambuf_iterator<char>()};
  EXPECT_NE(written.find("http://127.0.0.1:15790"), std::string::npos) << written;
}

TEST(PresetRollback, AfterTwoAppliesBringsBackTheFilesAsTheyWereBeforeThePreset) {
  InstallServer s;
  const std::string id = "bp-ultracode-effort-pro";
  const fs::path home = s.dir.path() / "sandbox/home";
  const std::string settings = "{\n  // mine\n  \"theme\": \"light\"\n}\n";
  const std::string config = "# mine\nmodel = \"o3\"\n";
  test::write_file(home / ".claude/settings.json", settings);
  test::write_file(home / ".codex/config.toml", config);

  for (int i = 0; i < 2; ++i) {
    auto res = s.request("POST", "/api/presets/" + id + "/apply", s.token());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u) << res->body;
  }
  ASSERT_NE(test::read_file(home / ".claude/settings.json"), settings);
  ASSERT_TRUE(fs::exists(home / ".claude/notify.sh"));

  auto res = s.request("POST", "/api/presets/" + id + "/rollback", s.token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  EXPECT_EQ(test::read_file(home / ".claude/settings.json"), settings);
  EXPECT_EQ(test::read_file(home / ".codex/config.toml"), config);
  EXPECT_FALSE(fs::exists(home / ".claude/notify.sh"));
  EXPECT_FALSE(fs::exists(home / ".claude/notify.ps1"));
  EXPECT_FALSE(json::parse(res->body)["enabled_presets"].contains(id));
}

// A Node.js runtime in the sandbox whose npm says it started, then sleeps
// before it installs the package, as a slow download does.
void slow_npm(const fs::path& sandbox, const fs::path& started, int seconds) {
  const fs::path bin = sandbox / "runtimes/node/bin";
  test::write_file(bin / "node", "#!/bin/sh\necho v22.16.0\n");
  test::write_file(bin / "npm",
                   "#!/bin/sh\nif [ \"$1\" = config ]; then\n  case \"$3\" in registry) echo "
                   "https://registry.npmjs.org/ ;; cache) echo '" +
                       (sandbox / "npm-cache").string() +
                       "' ;; esac\n  exit 0\nfi\n"
                       "P=\"$3\"\nNM=\"$P/node_modules\"\ntouch '" +
                       started.string() + "'\nsleep " + std::to_string(seconds) +
                       "\nmkdir -p \"$NM/@anthropic-ai/claude-code\"\n"
                       "echo '{\"name\":\"@anthropic-ai/claude-code\",\"version\":\"1.0.0\","
                       "\"bin\":{\"claude\":\"cli.js\"}}' > \"$NM/@anthropic-ai/claude-code/package.json\"\n"
                       "printf '#!/bin/sh\\n' > \"$NM/@anthropic-ai/claude-code/cli.js\"\n"
                       "chmod +x \"$NM/@anthropic-ai/claude-code/cli.js\"\necho 'added 1 package'\n");
  fs::permissions(bin / "node", fs::perms::owner_all);
  fs::permissions(bin / "npm", fs::perms::owner_all);
}

// An install holds the engine lock for as long as npm runs; the state and the
// operations that only end with a fresh state must not wait for it.
TEST(Stalls, TheStateAndQuickOperationsAnswerWhileAnInstallRuns) {
  InstallServer s;
  test::TempDir profiles;
  test::ScopedEnv home{"HOME", profiles.path().string()};
  s.state.core->with([](app_state::CoreContext& c) {
    c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{"zed"}; };
  });
  const fs::path started = s.dir.path() / "npm-started";
  slow_npm(s.dir.path() / "sandbox", started, 4);
  ASSERT_EQ(json::parse(s.request("GET", "/api/state")->body)["own_endpoint_tools"], json::array({"zed"}));
  s.state.optimizer_busy->with([](std::set<std::string>& busy) { busy.insert("claude-code"); });

  auto install = std::async(std::launch::async,
                            [&] { return s.request("POST", "/api/apps/claude-code/install", s.token()); });
  for (int i = 0; i < 600 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(started)) << "npm never ran";

  const std::string json_body = "Content-Type: application/json\r\n";
  struct Case {
    const char* name;
    bool stale;  // the endpoint list is past its five seconds
    std::string method, target, headers, body;
  };
  const std::vector<Case> cases = {
      {"state, fresh list", false, "GET", "/api/state", "", ""},
      {"state, stale list", true, "GET", "/api/state", "", ""},
      {"plain health check", true, "POST", "/api/ops/execute", s.token() + json_body,
       R"({"op_id":"inspect_pc_health","lang":"en"})"},
      {"busy-refused upgrade stream", true, "POST", "/api/ops/stream", s.token() + json_body,
       R"({"op_id":"upgrade_optimize_tool","params":{"tool_id":"claude-code"},"lang":"en"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stale) {
      std::lock_guard lock(s.state.endpoint_scan->mutex);
      s.state.endpoint_scan->value.computed_at = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto res = s.request(c.method, c.target, c.headers, c.body);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u) << res->body;
    EXPECT_LT(took, std::chrono::seconds(1));
    // The last list stands while the lock is held.
    if (c.target == "/api/state") {
      EXPECT_EQ(json::parse(res->body)["own_endpoint_tools"], json::array({"zed"}));
    }
    if (c.target == "/api/ops/stream") {
      const auto frames = frames_of(res->body);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames.back().event, "done");
    }
  }
  EXPECT_EQ(install.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
      << "the install ended before the requests were done";
  const auto installed = install.get();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, 200u) << installed->body;
}

TEST(PlainInstall, RefusalsAndPipelineErrorsChangeNothing) {
  InstallServer s;
  struct Case {
    const char* target;
    bool with_token;
    unsigned status;
    const char* body;
  };
  for (const Case& c : {
           Case{"/api/apps/zed/install", false, 401, "unauthorized loopback request"},
           Case{"/api/presets/worktree/apply", false, 401, "unauthorized loopback request"},
           Case{"/api/apps/no-such/install", true, 400, "unknown canonical app_id: no-such"},
           Case{"/api/presets/no-such/apply", true, 400, "unknown preset_id: no-such"},
           Case{"/api/apps/zed/install/stream", false, 401, ""},
           // Not made for Linux: refused before anything starts.
           Case{"/api/apps/trae/install", true, 400,
                "TRAE IDE is not available on Linux: it is made for Windows and macOS only"},
           Case{"/api/apps/trae/install/stream?lang=en", true, 400,
                "TRAE IDE is not available on Linux: it is made for Windows and macOS only"},
           Case{
               "/api/presets/bp-bilingual-turbo/apply", true, 400,
               "Bilingual Turbo Anti-429 Translation Kit is not available on Linux: it configures STranslate "
               "+ Immersive Translate Kit, which is made for Windows only"},
       }) {
    SCOPED_TRACE(c.target);
    auto res = s.request("POST", c.target, c.with_token ? s.token() : "");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
  EXPECT_FALSE(fs::exists(s.state.state_path));
  EXPECT_TRUE(s.clicks().empty());
  EXPECT_FALSE(fs::exists(s.dir.path() / "sandbox/appdata/Trae"));
  EXPECT_FALSE(fs::exists(s.dir.path() / "sandbox/localappdata/STranslate"));
}

TEST(StreamedInstall, SendsInitStepsLogsAndDone) {
  InstallServer s;
  auto res = s.request("POST", "/api/apps/zed/install/stream?lang=en", s.token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Content-Type"), "text/event-stream; charset=utf-8");
  const auto frames = frames_of(res->body);
  ASSERT_GE(frames.size(), 3u);

  const json& init = frames[0].data;
  EXPECT_EQ(frames[0].event, "init");
  EXPECT_EQ(init["title"], "Installing & calibrating zed");
  EXPECT_EQ(init["category"], "install");
  std::vector<std::string> steps;
  for (const auto& st : init["steps"])
    steps.push_back(st["id"].get<std::string>() + ":" + st["status"].get<std::string>());
  EXPECT_EQ(steps, (std::vector<std::string>{"verify_env:running", "snapshot:pending", "install_pkg:pending",
                                             "write_config:pending", "verify_health:pending"}));
  EXPECT_EQ(init["target_files"],
            json::array({(s.dir.path() / "sandbox/appdata/zed/settings.json").string(),
                         (s.dir.path() / "sandbox/config/calibrated/app/zed.json").string()}));
  EXPECT_EQ(frames[1].event, "log");
  EXPECT_EQ(frames[1].data["line"], "Verified Ed25519 manifest signature for blueprint 'zed'");

  std::set<std::string> levels;
  std::vector<std::string> install_pkg;
  for (const auto& f : frames) {
    if (f.event == "log") levels.insert(f.data["level"]);
    if (f.event == "step" && f.data["step_id"] == "install_pkg") install_pkg.push_back(f.data["status"]);
    if (f.event == "step") {
      EXPECT_FALSE(f.data.contains("action"));
    }
    if (f.event != "init") {
      EXPECT_TRUE(f.data.contains("elapsed_ms")) << f.event;
    }
  }
  EXPECT_TRUE(levels.contains("cmd"));
  EXPECT_TRUE(levels.contains("ok"));
  // The winget step is reported as not run, and never as done afterwards.
  EXPECT_EQ(install_pkg, std::vector<std::string>{"skipped"});
  EXPECT_TRUE(levels.contains("warn"));

  const Frame& done = frames.back();
  ASSERT_EQ(done.event, "done");
  const json& outcome = done.data["outcome"];
  EXPECT_EQ(outcome["ok"], true);
  EXPECT_EQ(outcome["title"], "Installed & calibrated zed");
  const std::string snap = outcome["snapshot_id"];
  const std::string configured =
      "Tolvane set up the configuration of Zed Editor; Zed Editor itself was not installed because its "
      "installer runs only on Windows: install it from its own site";
  EXPECT_EQ(outcome["details"], json::array({"Snapshot ID: " + snap, configured}));
  EXPECT_NE(outcome["summary"].get<std::string>().find(configured), std::string::npos);
  EXPECT_EQ(done.data["state"]["installed_apps"]["zed"]["last_snapshot_id"], snap);
  EXPECT_EQ(done.data["state"]["installed_apps"]["zed"]["installed"], false);
  const Frame& last_step = frames[frames.size() - 2];
  EXPECT_EQ(last_step.data["step_id"], "verify_health");
  EXPECT_EQ(last_step.data["detail"], "Snapshot " + snap);
  EXPECT_EQ(s.clicks(), (std::vector<std::string>{"zed/en"}));

  // Without a query the run speaks Chinese; each accepted request counts once.
  auto zh = s.request("POST", "/api/apps/zed/install/stream", s.token());
  ASSERT_TRUE(zh);
  EXPECT_EQ(frames_of(zh->body).front().data["title"], "正在安装并校准 zed");
  EXPECT_EQ(s.clicks(), (std::vector<std::string>{"zed/en", "zed/zh"}));
}

TEST(StreamedInstall, FailingFirstActionEndsWithItsErrorAndANotice) {
  InstallServer s;
  // A restore-point store that cannot be written: the leading backup fails.
  s.state.core->with([&](app_state::CoreContext& c) { c.snapshot_store->db_path = s.dir.path(); });
  auto res = s.request("POST", "/api/apps/zed/install/stream?lang=en", s.token());
  ASSERT_TRUE(res);
  const auto frames = frames_of(res->body);
  std::vector<std::string> seen;
  for (std::size_t i = 2; i < frames.size(); ++i) {
    const json& d = frames[i].data;
    seen.push_back(frames[i].event + " " +
                   (frames[i].event == "step"
                        ? d["step_id"].get<std::string>() + " " + d["status"].get<std::string>()
                    : frames[i].event == "log" ? d["level"].get<std::string>()
                                               : std::string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"step snapshot running", "log cmd", "step snapshot error",
                                            "log error", "step verify_health error", "done "}));
  const json& outcome = frames.back().data["outcome"];
  EXPECT_EQ(outcome["ok"], false);
  EXPECT_EQ(outcome["title"], "Setup notice for zed");
  EXPECT_EQ(outcome["summary"].get<std::string>().rfind("blueprint execution failed for 'zed': ", 0), 0u);
  EXPECT_FALSE(outcome.contains("snapshot_id"));
  EXPECT_TRUE(frames.back().data["state"]["installed_apps"].empty());
}

TEST(OpsStream, AcceptsTheListedOperationsOnly) {
  InstallServer s;
  struct Case {
    std::string body;
    unsigned status;
    std::string reply;  // the refusal text, or the outcome summary at the end of the stream
  };
  const std::vector<Case> cases = {
      {R"({"op_id":"  manage_mcp_servers ","params":{"action":"install","server":"nope"},"lang":"en"})", 200,
       "Unknown curated MCP server 'nope'. Supported: context7, filesystem, fetch, playwright, memory."},
      // Claude Desktop has no Linux build, so neither has its operation.
      {R"({"op_id":"connect_claude_desktop"})", 400,
       "connect_claude_desktop is not offered on Linux: Claude Desktop (3P Gateway Mode) is not available on "
       "Linux: it is made for Windows and macOS only"},
      {R"({"op_id":"install_ai_app","params":{"app_id":"zz"},"lang":"en"})", 200,
       "unknown canonical app_id: zz"},
      {R"({"op_id":"INSTALL_AI_APP"})", 400, "unsupported PC operation: INSTALL_AI_APP"},
      {R"({"op_id":" nope "})", 400, "unsupported PC operation: nope"},
      {R"({"lang":"en"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `op_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = s.request("POST", "/api/ops/stream", s.token() + "Content-Type: application/json\r\n", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status != 200) {
      EXPECT_EQ(res->body, c.reply);
      continue;
    }
    const auto frames = frames_of(res->body);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().event, "done");
    EXPECT_EQ(frames.back().data["outcome"]["summary"], c.reply);
    EXPECT_EQ(frames.back().data["outcome"]["ok"], false);
  }
  auto unknown_app = s.request("POST", "/api/ops/stream", s.token() + "Content-Type: application/json\r\n",
                               R"({"op_id":"install_ai_app","params":{"app_id":"zz"},"lang":"en"})");
  ASSERT_TRUE(unknown_app);
  const auto frames = frames_of(unknown_app->body);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].data["target_files"], json::array());
  EXPECT_EQ(frames[2].data["step_id"], "verify_health");
  EXPECT_EQ(frames[2].data["status"], "error");
  EXPECT_EQ(frames[3].data["outcome"]["title"], "Setup notice for zz");
  EXPECT_TRUE(s.clicks().empty());
  EXPECT_EQ(s.request("POST", "/api/ops/stream", "Content-Type: application/json\r\n",
                      R"({"op_id":"install_ai_app"})")
                ->status,
            401u);
}

// The page learns from one answer what this system cannot use, and why.
TEST(CatalogueAvailability, NamesWhatIsNotForThisSystem) {
  InstallServer s;
  auto refused = s.request("GET", "/api/catalogue/availability");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  auto res = s.request("GET", "/api/catalogue/availability", s.token());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200u) << res->body;
  const json body = json::parse(res->body);
  EXPECT_EQ(body["os"], "linux");
  std::set<std::string> apps, presets, ops;
  for (const auto& [id, a] : body["apps"].items())
    if (!a["available"].get<bool>()) apps.insert(id);
  for (const auto& [id, a] : body["presets"].items())
    if (!a["available"].get<bool>()) presets.insert(id);
  for (const auto& [id, a] : body["ops"].items())
    if (!a["available"].get<bool>()) ops.insert(id);
  EXPECT_EQ(body["apps"].size(), 22u);
  EXPECT_EQ(apps,
            (std::set<std::string>{"claude-desktop", "codex-desktop", "stranslate", "trae", "workbuddy"}));
  EXPECT_EQ(presets, std::set<std::string>{"bp-bilingual-turbo"});
  EXPECT_EQ(ops, std::set<std::string>{"connect_claude_desktop"});
  EXPECT_EQ(body["apps"]["trae"]["supported_os"], json::array({"windows", "macos"}));
  EXPECT_EQ(body["apps"]["trae"]["reason"],
            "TRAE IDE is not available on Linux: it is made for Windows and macOS only");
  EXPECT_EQ(body["presets"]["bp-bilingual-turbo"]["needs_app"], "stranslate");
  EXPECT_EQ(body["apps"]["zed"], json({{"available", true}}));
}

TEST(PlainInstall, WaitingInstallsLeaveTheServerAnswering) {
  InstallServer s;
  std::promise<void> release;
  std::promise<void> held;
  std::thread holder([&] {
    s.state.core->with([&](app_state::CoreContext&) {
      held.set_value();
      release.get_future().wait();
    });
  });
  held.get_future().wait();
  // More waiting installs than the server has I/O threads.
  std::vector<std::future<std::optional<test::RawResponse>>> installs;
  for (int i = 0; i < 3; ++i)
    installs.push_back(std::async(std::launch::async,
                                  [&] { return s.request("POST", "/api/apps/zed/install", s.token()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto health = s.request("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  test::RawConn events(s.port());
  events.send("GET /api/events?token=" + s.state.session_token + " HTTP/1.1\r\nHost: " + s.host() +
              "\r\n\r\n");
  std::string got;
  for (int i = 0; i < 20 && got.find(": ping") == std::string::npos; ++i)
    got += events.read_some(std::chrono::milliseconds(250));
  EXPECT_NE(got.find(": ping"), std::string::npos) << got;
  for (auto& f : installs)
    EXPECT_NE(f.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "install ran without the lock";

  release.set_value();
  holder.join();
  std::set<std::string> ids;
  for (auto& f : installs) {
    auto res = f.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u) << res->body;
  }
  s.state.state->with([&](const state::DesktopState& st) {
    for (const auto& r : st.snapshots) ids.insert(r.snapshot_id);
  });
  // One after the other: every run recorded its own restore point.
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace tv4::server
