#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "desktop/pc_ops/ops_fixture.hpp"
#include "pc_ops/health.hpp"
#include "pc_ops/optimizer_slot.hpp"
#include "pc_ops/runner.hpp"

namespace tv4::pc_ops {
namespace {

using nlohmann::json;
using test::frames_of;
using test::OpsServer;

// The frames a runner started directly sends, until its channel closes.
std::string run_direct(OpsServer& s, std::string op_id, json params, std::string lang) {
  auto [tx, rx] = http::body_channel();
  s.runtime.spawn(
      run_pc_op_stream(s.state, std::move(op_id), std::move(params), std::move(lang), std::move(tx)));
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto item = rx.try_pop();
    if (auto* chunk = std::get_if<std::string>(&item)) {
      out += *chunk;
    } else if (std::holds_alternative<http::BodyReceiver::Closed>(item)) {
      return out;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ADD_FAILURE() << "the stream did not end";
  return out;
}

TEST(Stream, GoldenTranscriptPerOperation) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(OpsServer&)> setup;
  };
  const std::vector<Case> cases = {
      {"install_zed_en", R"({"op_id":"install_ai_app","params":{"app_id":"zed"},"lang":"en"})", {}},
      {"install_unknown_ru", R"({"op_id":"install_ai_app","params":{"app_id":"zz"},"lang":"ru"})", {}},
      {"clean_pc_cache_en", R"({"op_id":"clean_pc_cache","lang":"en"})", {}},
      {"inspect_pc_health_zh", R"({"op_id":" inspect_pc_health ","lang":" zh "})",
       [](OpsServer&) {
         // The machine's own runtimes, tools and ports would make the transcript vary.
         pending_ops().inspect_pc_health = [](const state::DesktopState& st, std::string_view lang,
                                              const ProgressFn& progress) {
           state::DesktopState copy = st.clone();
           copy.detected_host_tools = {{"codex", {"codex", true, "gateway", std::nullopt, std::nullopt}}};
           HealthProbes probes;
           probes.disk = [] { return std::optional<std::string>("/ 40G free / 100G total (60%)"); };
           probes.capture = [](const std::string& program, const std::vector<std::string>&) {
             return program == "git" ? std::optional<std::string>("git version 2.39.5") : std::nullopt;
           };
           probes.port_open = [](std::uint16_t port) { return port == 3425; };
           probes.gateway_port = [] { return std::uint16_t{15790}; };
           return inspect_pc_health_with(copy, lang, progress, probes);
         };
       }},
      {"manage_mcp_servers_en",
       R"({"op_id":"manage_mcp_servers","params":{"action":"install"},"lang":"en"})",
       {}},
      {"heal_network_proxy_en", R"({"op_id":"heal_network_proxy","lang":"en"})", {}},
      {"heal_network_proxy_partner_ru", R"({"op_id":"heal_network_proxy","lang":"ru"})",
       [](OpsServer& s) { s.state.state->with([](state::DesktopState& st) { st.partner_mode = true; }); }},
      {"upgrade_optimize_tool_en", R"({"op_id":"upgrade_optimize_tool","lang":"en"})", {}},
      {"upgrade_optimize_tool_busy_ja",
       R"({"op_id":"upgrade_optimize_tool","params":{"tool_id":"aider"},"lang":"ja"})",
       {}},
      {"scan_ai_usage_report_en", R"({"op_id":"scan_ai_usage_report","params":{"days":7},"lang":"en"})", {}},
      {"configure_ai_app_en", R"({"op_id":"configure_ai_app","lang":"en"})", {}},
      {"configure_ai_app_preset_en",
       R"({"op_id":"configure_ai_app","params":{"preset_id":"bp-openclaw-safe-wallet"},"lang":"en"})",
       {}},
      {"configure_ai_app_failing_preset_en",
       R"({"op_id":"configure_ai_app","params":{"preset_id":"nope"},"lang":"en"})",
       {}},
      {"switch_provider_profile_ru", R"({"op_id":"switch_provider_profile","lang":"ru"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsServer s;
    if (c.setup) c.setup(s);
    const bool busy = std::string(c.name).find("busy") != std::string::npos;
    const auto held = busy ? claim_optimizer_slot(s.state.optimizer_busy, "aider") : std::nullopt;
    auto res = s.stream(c.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200u) << res->body;
    EXPECT_EQ(res->header("Content-Type"), "text/event-stream; charset=utf-8");
    const auto frames = frames_of(res->body);
    ASSERT_FALSE(frames.empty());
    // Exactly one done, last; init first unless the run never started.
    EXPECT_EQ(frames.back().event, "done");
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_NE(frames[i].event, "done");
    EXPECT_TRUE(frames.back().data["state"].is_object());
    test::expect_golden(std::string("streams/") + c.name + ".txt", s.transcript(res->body));
  }
}

TEST(Stream, RefusalsComeBeforeAnyStream) {
  OpsServer s;
  struct Case {
    std::string headers;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"Content-Type: application/json\r\n", R"({"op_id":"clean_pc_cache"})", 401, ""},
      {s.json_headers(), R"({"op_id":"Clean_PC_Cache"})", 400, "unsupported PC operation: Clean_PC_Cache"},
      // Claude Desktop has no Linux build, so its operation is not offered here.
      {s.json_headers(), R"({"op_id":"connect_claude_desktop"})", 400,
       "connect_claude_desktop is not offered on Linux: Claude Desktop (3P Gateway Mode) is not available on "
       "Linux: it is made for Windows and macOS only"},
      {s.json_headers(), R"({"lang":"en"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `op_id`"},
      {s.token(), R"({"op_id":"clean_pc_cache"})", 415, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = s.request("POST", "/api/ops/stream", c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply);
    }
  }
}

TEST(Stream, AnIdOutsideTheCatalogueEndsWithTheUnsupportedOutcomeOnly) {
  OpsServer s;
  const auto frames = frames_of(run_direct(s, "nope", nullptr, "en"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(
      frames[0].data["outcome"].dump(),
      R"({"details":[],"ok":false,"op_id":"nope","summary":"unsupported PC operation: nope","title":"Unsupported operation"})");
}

TEST(Stream, WorkReportsThroughTheShimAndAFailedJobStillEndsWithDone) {
  OpsServer s;
  pending_ops().clean_pc_cache = [](const std::filesystem::path&, std::string_view,
                                    const ProgressFn& progress, const CoreHandle&) {
    progress({OpProgressEvent::Step{"os_temp", "running", "/tmp"}});
    progress({OpProgressEvent::Metric{"freed_mb", "Freed", "1.50 MB (2 files)"}});
    return PcOpOutcome{true, "clean_pc_cache", "Cleaned", "Freed 1.50 MB", {"a"}, std::nullopt};
  };
  pending_ops().inspect_pc_health = [](const state::DesktopState&, std::string_view,
                                       const ProgressFn&) -> PcOpOutcome {
    throw std::runtime_error("inspection crashed");
  };
  auto clean = frames_of(s.stream(R"({"op_id":"clean_pc_cache","lang":"en"})")->body);
  ASSERT_EQ(clean.size(), 4u);
  EXPECT_EQ(clean[1].event, "step");
  EXPECT_EQ(clean[2].data["value"], "1.50 MB (2 files)");
  EXPECT_EQ(clean[3].data["outcome"]["summary"], "Freed 1.50 MB");

  auto inspect = frames_of(s.stream(R"({"op_id":"inspect_pc_health","lang":"en"})")->body);
  ASSERT_EQ(inspect.size(), 2u);
  EXPECT_EQ(
      inspect[1].data["outcome"].dump(),
      R"({"details":[],"ok":false,"op_id":"inspect_pc_health","summary":"inspection crashed","title":"Health inspection failed"})");
}

TEST(Stream, AClientThatLeavesMidRunLeavesTheWorkToFinish) {
  OpsServer s;
  std::promise<void> started;
  std::promise<void> go_on;
  std::atomic<bool> finished{false};
  pending_ops().clean_pc_cache = [&](const std::filesystem::path&, std::string_view,
                                     const ProgressFn& progress, const CoreHandle&) {
    progress({OpProgressEvent::Step{"os_temp", "running", ""}});
    started.set_value();
    go_on.get_future().wait();
    progress({OpProgressEvent::Step{"os_temp", "done", ""}});
    finished = true;
    return PcOpOutcome{true, "clean_pc_cache", "Cleaned", "", {}, std::nullopt};
  };
  auto [tx, rx] = http::body_channel();
  s.runtime.spawn(run_pc_op_stream(s.state, "clean_pc_cache", nullptr, "en", std::move(tx)));
  started.get_future().wait();
  { auto gone = std::move(rx); }  // the client goes away
  go_on.set_value();
  for (int i = 0; i < 2000 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(finished);
}

// What differs between the two runners for the same input, side by side.
TEST(Stream, DiffersFromThePlainFormOnlyWhereItShould) {
  OpsServer s;
  auto plain = [&](const std::string& body) {
    auto res = s.execute(body);
    return std::make_pair(res->status,
                          res->status == 200 ? json::parse(res->body)["outcome"] : json(res->body));
  };
  auto streamed = [&](const std::string& body) {
    return frames_of(s.stream(body)->body).back().data["outcome"];
  };
  struct Case {
    std::string body;
    unsigned plain_status;
    std::string plain_title;  // or the plain reply's text
    std::string stream_title;
  };
  const std::vector<Case> cases = {
      {R"({"op_id":"install_ai_app","params":{"app_id":"zed"},"lang":"ru"})", 200,
       "已完成 zed 隔离安装与配置校准", "Установлено и настроено: zed"},
      {R"({"op_id":"configure_ai_app","lang":"en"})", 200, "Synced AI tool configurations",
       "Local Configuration Synced"},
      {R"({"op_id":"configure_ai_app","params":{"preset_id":"nope"},"lang":"ru"})", 200, "Preset nope notice",
       "Синхронизация завершена"},
      {R"({"op_id":"clean_pc_cache","lang":"en"})", 500, "cleanup crashed", "Cache cleanup failed"},
      {R"({"op_id":"scan_ai_usage_report","lang":"en"})", 200, "30-Day Local AI Usage Scan Complete",
       "30-Day Local AI Usage Scan Complete"},
  };
  pending_ops().clean_pc_cache = [](const std::filesystem::path&, std::string_view, const ProgressFn&,
                                    const CoreHandle&) -> PcOpOutcome {
    throw std::runtime_error("cleanup crashed");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto [status, p] = plain(c.body);
    EXPECT_EQ(status, c.plain_status);
    EXPECT_EQ(status == 200 ? p["title"] : p, c.plain_title);
    EXPECT_EQ(streamed(c.body)["title"], c.stream_title);
  }
  // The preset's details and the sync summary's languages.
  const std::string preset =
      R"({"op_id":"configure_ai_app","params":{"preset_id":"bp-openclaw-safe-wallet"},"lang":"en"})";
  EXPECT_EQ(plain(preset).second["details"].size(), 1u);
  EXPECT_EQ(streamed(preset)["details"], json::array());
  const std::string ru_sync = R"({"op_id":"configure_ai_app","lang":"ru"})";
  EXPECT_EQ(plain(ru_sync).second["summary"], "已重新检测本机 AI 工具并完成配置与端点同步。");
  EXPECT_EQ(streamed(ru_sync)["summary"], "Конфигурации и эндпоинты синхронизированы.");
  // A busy tool: 409 against a stream holding only its done frame.
  auto held = claim_optimizer_slot(s.state.optimizer_busy, "claude-code");
  const std::string up = R"({"op_id":"upgrade_optimize_tool","lang":"ru"})";
  EXPECT_EQ(plain(up).first, 409u);
  const auto busy = frames_of(s.stream(up)->body);
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].data["outcome"]["title"], "Этот инструмент уже оптимизируется. Дождитесь окончания.");
  EXPECT_EQ(busy[0].data["outcome"]["summary"], busy[0].data["outcome"]["title"]);
}

}  // namespace
}  // namespace tv4::pc_ops
