#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "desktop/pc_ops/ops_fixture.hpp"
#include "pc_ops/executor.hpp"
#include "pc_ops/optimizer_slot.hpp"
#include "vault/vault.hpp"

namespace tv4::pc_ops {
namespace {

using nlohmann::json;
using test::OpsServer;

struct Answer {
  unsigned status = 0;
  json body;  // the parsed reply, or its text as a string
};

Answer execute(OpsServer& s, const std::string& body) {
  auto res = s.execute(body);
  EXPECT_TRUE(res);
  if (!res) return {};
  if (res->header("Content-Type") == "application/json") return {res->status, json::parse(res->body)};
  return {res->status, res->body};
}

// Every operation with its defaults: a 200 with the outcome and the state
// taken after it, whether the outcome is ok or not.
TEST(Execute, EveryOperationAnswersItsOutcomeAndTheState) {
  OpsServer s;
  struct Case {
    std::string body;
    bool ok;
    std::string op_id;
    std::string title;
    std::string summary;  // empty: not compared
  };
  const std::vector<Case> cases = {
      {R"({"op_id":"  inspect_pc_health ","lang":"en"})", true, "inspect_pc_health",
       "PC & AI Environment Health Report", ""},
      {R"({"op_id":"clean_pc_cache","lang":"ru"})", true, "clean_pc_cache",
       "Очистка временных файлов и кэша завершена",
       "Безопасно удалено 0 файлов и освобождено 0.00 МБ (личные файлы не затронуты)."},
      {R"({"op_id":"heal_network_proxy"})", true, "heal_network_proxy", "未发现需要处理的配置",
       "没有需要修复的死代理配置，未改动任何工具配置。云端直连探测未通过，详见明细。"},
      {R"({"op_id":"manage_mcp_servers","lang":"en"})", true, "manage_mcp_servers", "Configured MCP Servers",
       "Detected 0 configured MCP server entries."},
      {R"({"op_id":"switch_provider_profile","lang":"en"})", true, "switch_provider_profile",
       "Synced Provider Profile Across Apps", "Synchronized active API endpoints across installed tools."},
      {R"({"op_id":"upgrade_optimize_tool","lang":"en"})", false, "upgrade_optimize_tool", "Claude Code",
       "Not detected, nothing changed"},
      {R"({"op_id":"configure_ai_app","lang":"en"})", true, "configure_ai_app",
       "Synced AI tool configurations",
       "Refreshed detected AI tools and synchronized active endpoints cleanly."},
      {R"({"op_id":"configure_ai_app","params":{"preset_id":null},"lang":"en-US"})", true, "configure_ai_app",
       "已同步本机 AI 软件配置", "已重新检测本机 AI 工具并完成配置与端点同步。"},
      {R"({"op_id":"configure_ai_app","params":{"preset_id":"nope"},"lang":"en"})", false, "configure_ai_app",
       "Preset nope notice", "unknown preset_id: nope"},
      {R"({"op_id":"configure_ai_app","params":{"preset_id":"bp-openclaw-safe-wallet"},"lang":"en"})", true,
       "configure_ai_app", "Applied preset bp-openclaw-safe-wallet", ""},
      // A preset for an app Linux does not have is refused with the reason.
      {R"({"op_id":"configure_ai_app","params":{"preset_id":"bp-bilingual-turbo"},"lang":"en"})", false,
       "configure_ai_app", "Preset bp-bilingual-turbo notice",
       "Bilingual Turbo Anti-429 Translation Kit is not available on Linux: it configures STranslate + "
       "Immersive Translate Kit, which is made for Windows only"},
      {R"({"op_id":"scan_ai_usage_report","lang":"en"})", true, "scan_ai_usage_report",
       "30-Day Local AI Usage Scan Complete",
       "Found 0 total tokens across 0 AI tools. Open AI Report to export your watermarked PNG/PDF poster."},
      {R"({"op_id":"scan_ai_usage_report","params":{"days":365},"lang":"zh-TW"})", true,
       "scan_ai_usage_report", "近 90 天多工具 AI 用量采集完成", ""},
      {R"({"op_id":"install_ai_app","params":{"app_id":"zed"},"lang":"en"})", true, "install_ai_app",
       "Installed & calibrated zed", ""},
      {R"({"op_id":"install_ai_app","params":{"app_id":"zed"},"lang":"EN"})", true, "install_ai_app",
       "已完成 zed 隔离安装与配置校准", ""},
      {R"({"op_id":"install_ai_app","params":{"app_id":"zz"},"lang":"en"})", false, "install_ai_app",
       "Setup notice for zz", "unknown canonical app_id: zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = execute(s, c.body);
    ASSERT_EQ(a.status, 200u) << a.body;
    const json& o = a.body["outcome"];
    EXPECT_EQ(o["ok"], c.ok);
    EXPECT_EQ(o["op_id"], c.op_id);
    EXPECT_EQ(o["title"], c.title);
    if (!c.summary.empty()) {
      EXPECT_EQ(o["summary"], c.summary);
    }
    ASSERT_TRUE(a.body["state"].is_object());
    EXPECT_TRUE(a.body["state"].contains("installed_apps"));
    if (o.contains("snapshot_id")) {
      // The restore point is recorded and already in the answered state.
      if (c.op_id != "heal_network_proxy") {
        EXPECT_EQ(o["details"], json::array({"Snapshot ID: " + o["snapshot_id"].get<std::string>()}));
      }
      EXPECT_EQ(a.body["state"]["snapshots"][0]["snapshot_id"], o["snapshot_id"]);
    }
  }
  const std::string saved = test::read_text(s.state.state_path);
  EXPECT_NE(saved.find("bp-openclaw-safe-wallet"), std::string::npos);
  EXPECT_NE(saved.find("\"zed\""), std::string::npos);
}

TEST(Execute, InstallWithoutAUsableAppIdInstallsClaudeCode) {
  OpsServer s;
  // Without a restore-point store the pipeline stops at once, naming the app.
  s.state.core->with([](app_state::CoreContext& c) { c.snapshot_store.reset(); });
  for (const std::string body :
       {R"({"op_id":"install_ai_app"})", R"({"op_id":"install_ai_app","params":{"app_id":5}})",
        R"(["install_ai_app"])"}) {
    SCOPED_TRACE(body);
    const Answer a = execute(s, body);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.body["outcome"]["title"], "Setup notice for claude-code");
    EXPECT_EQ(a.body["outcome"]["summary"], "snapshot manager unavailable");
    EXPECT_EQ(a.body["outcome"].size(), 5u);
  }
}

// The operation itself, where it is offered (Windows and macOS): Linux
// refuses it at the route, so it is called directly here.
TEST(Execute, ConnectClaudeDesktopNeedsBothABaseAndAKey) {
  OpsServer s;
  auto run = [&](std::string_view lang) {
    return connect_claude_desktop(s.state, "connect_claude_desktop", lang);
  };
  for (const auto& [lang, title, summary] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"en", "Relay key needed", "Add your relay key in Tolvane first"},
           {"", "需要中转密钥", "先在 Tolvane 里填好中转密钥"},
           {"en-US", "Relay key needed", ""}}) {
    const PcOpOutcome o = run(lang);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.title, title);
    if (!summary.empty()) {
      EXPECT_EQ(o.summary, summary);
    }
  }
  s.state.byok_key->set("sk-test");
  s.state.state->with([](state::DesktopState& st) { st.byok_anthropic_base = "   "; });
  EXPECT_EQ(run("en").title, "Relay key needed");
  s.state.state->with([](state::DesktopState& st) { st.byok_anthropic_base = "https://relay.example.com"; });
  for (const auto& [lang, title, summary] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"en", "Windows only", "This feature is only available on Windows."},
           {"zh-TW", "仅支持 Windows 电脑", "这个功能目前只能在 Windows 上使用。"},
           {"ru", "Только Windows", "Эта функция доступна только в Windows."}}) {
    const PcOpOutcome o = run(lang);
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.title, title);
    EXPECT_EQ(o.summary, summary);
  }
  // The key read from the vault when none is held in memory.
  s.state.byok_key->set(std::nullopt);
  ASSERT_TRUE(vault::store_secret(s.dir.path(), "byok_api_key", "sk-vault"));
  EXPECT_EQ(run("en").title, "Windows only");
  EXPECT_FALSE(std::filesystem::exists(s.state.state_path));
  // And through the route on Linux: refused before it runs.
  const Answer refused = execute(s, R"({"op_id":"connect_claude_desktop","lang":"en"})");
  EXPECT_EQ(refused.status, 400u);
}

TEST(Execute, RefusalsEndTheRequestWithoutAnOutcome) {
  OpsServer s;
  struct Case {
    std::string headers;
    std::string body;
    unsigned status;
    std::string reply;
  };
  const std::string ct = "Content-Type: application/json\r\n";
  const std::vector<Case> cases = {
      {ct, R"({"op_id":"clean_pc_cache"})", 401, "unauthorized loopback request"},
      {s.token() + ct + "Origin: https://evil.example\r\n", R"({"op_id":"clean_pc_cache"})", 403,
       "unauthorized loopback request"},
      {s.json_headers(), R"({"op_id":"INSPECT_PC_HEALTH"})", 400,
       "unsupported PC operation: INSPECT_PC_HEALTH"},
      {s.json_headers(), R"({"op_id":"  nope \t"})", 400, "unsupported PC operation: nope"},
      {s.token(), R"({"op_id":"clean_pc_cache"})", 415, ""},
      {s.json_headers(), R"({"op_id":)", 400, ""},
      {s.json_headers(), R"({"lang":"en"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `op_id`"},
      {s.json_headers(), R"({"op_id":5})", 422, ""},
      {s.json_headers(), R"({"op_id":"clean_pc_cache","lang":7})", 422, ""},
      {s.json_headers(), R"([])", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct "
       "ExecutePcOpPayload with 3 elements"},
      {s.json_headers(), R"("clean_pc_cache")", 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = s.request("POST", "/api/ops/execute", c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (!c.reply.empty()) {
      EXPECT_EQ(res->body, c.reply);
    }
  }
}

TEST(Execute, TheArrayFormReadsOpParamsAndLanguageInOrder) {
  OpsServer s;
  const Answer a = execute(s, R"([" scan_ai_usage_report ", {"days": 8}, " ru "])");
  ASSERT_EQ(a.status, 200u) << a.body;
  EXPECT_EQ(a.body["outcome"]["title"], "Сканирование за 8 дн. завершено");
  EXPECT_EQ(a.body["outcome"]["op_id"], "scan_ai_usage_report");
}

TEST(Execute, ABusyToolIsRefusedWith409AndAFailingJobWith500) {
  OpsServer s;
  auto held = claim_optimizer_slot(s.state.optimizer_busy, "codex-cli");
  ASSERT_TRUE(held);
  const Answer busy =
      execute(s, R"({"op_id":"upgrade_optimize_tool","params":{"tool_id":"codex-cli"},"lang":"en"})");
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(
      busy.body.dump(),
      R"({"code":"OPTIMIZER_BUSY","error":"busy","message":"This tool is already being optimized. Please wait for it to finish.","tool_id":"codex-cli"})");
  // Another tool runs beside it and its slot is gone afterwards.
  const Answer other = execute(s, R"({"op_id":"upgrade_optimize_tool","lang":"en"})");
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(s.state.optimizer_busy->get(), (std::set<std::string>{"codex-cli"}));
  held.reset();

  pending_ops().clean_pc_cache = [](const std::filesystem::path&, std::string_view, const ProgressFn&,
                                    const CoreHandle&) -> PcOpOutcome {
    throw std::runtime_error("cleanup worker crashed");
  };
  auto res = s.execute(R"({"op_id":"clean_pc_cache"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500u);
  EXPECT_EQ(res->body, "cleanup worker crashed");
}

TEST(Execute, AnUpgradeRunsUnderItsSlotAndRecordsTheRestorePointItReports) {
  OpsServer s;
  std::set<std::string> during;
  pending_ops().run_optimizer = [&](app_state::CoreContext&, const std::string& tool, const std::string& mode,
                                    std::string_view lang, const ProgressFn&) {
    during = s.state.optimizer_busy->get();
    return PcOpOutcome{
        true, "upgrade_optimize_tool", "Upgraded " + tool, mode + "/" + std::string(lang), {}, "snap_run"};
  };
  const Answer a =
      execute(s, R"({"op_id":"upgrade_optimize_tool","params":{"tool_id":"no-such"},"lang":"en"})");
  ASSERT_EQ(a.status, 200u) << a.body;
  // An id outside the catalogue is claimed as the first catalogue tool.
  EXPECT_EQ(during, (std::set<std::string>{"claude-code"}));
  EXPECT_TRUE(s.state.optimizer_busy->get().empty());
  const json& rec = a.body["state"]["snapshots"][0];
  EXPECT_EQ(rec["snapshot_id"], "snap_run");
  EXPECT_EQ(rec["sha256"], "snap_run");
  EXPECT_EQ(rec["target"], "Upgraded no-such");
  EXPECT_EQ(rec["summary"], "upgrade_and_optimize/en");
  EXPECT_TRUE(rec["created_at"].get<std::string>().ends_with("+00:00"));
  // Without a tool id the run is for Claude Code.
  const Answer plain = execute(s, R"({"op_id":"upgrade_optimize_tool","params":{"mode":"optimize_only"}})");
  EXPECT_EQ(plain.body["outcome"]["title"], "Upgraded claude-code");
  EXPECT_EQ(plain.body["outcome"]["summary"], "optimize_only/");
}

TEST(Registry, OneRunPerToolAndNoneBesideAll) {
  auto reg = std::make_shared<OptimizerRegistry>();
  auto a = claim_optimizer_slot(reg, "claude-code");
  auto b = claim_optimizer_slot(reg, "gemini-cli");
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(claim_optimizer_slot(reg, "claude-code"));
  EXPECT_FALSE(claim_optimizer_slot(reg, "unknown-tool"));
  EXPECT_FALSE(claim_optimizer_slot(reg, "all"));
  a.reset();
  b.reset();
  auto all = claim_optimizer_slot(reg, "all");
  ASSERT_TRUE(all);
  EXPECT_FALSE(claim_optimizer_slot(reg, "aider"));
  all.reset();
  EXPECT_TRUE(reg->get().empty());
  for (const auto& [lang, start] : std::vector<std::pair<std::string, std::string>>{{"zh", "这个"},
                                                                                    {"zh-CN", "这个"},
                                                                                    {"zh-HK", "這個"},
                                                                                    {"ja", "この"},
                                                                                    {"ko", "이"},
                                                                                    {"ru", "Этот"},
                                                                                    {"fr", "This"},
                                                                                    {"zh-tw", "This"}}) {
    EXPECT_TRUE(optimizer_busy_text(lang).starts_with(start)) << lang;
  }
}

TEST(UsageOutcome, WindowClampAndDetailLines) {
  for (const auto& [params, days] :
       std::vector<std::pair<std::string, std::uint32_t>>{{R"({"days":0})", 7},
                                                          {R"({"days":3})", 7},
                                                          {R"({"days":7})", 7},
                                                          {R"({"days":8})", 8},
                                                          {R"({"days":365})", 90},
                                                          {R"({"days":30.5})", 30},
                                                          {R"({"days":-5})", 30},
                                                          {R"({"days":"60"})", 30},
                                                          {R"({})", 30},
                                                          {R"(null)", 30}}) {
    EXPECT_EQ(usage_days(json::parse(params)), days) << params;
  }
  usage_report::UsageReport r;
  r.window_days = 14;
  r.start_date = "2026-01-01";
  r.end_date = "2026-01-14";
  r.total_tokens = 1234;
  r.active_days = 3;
  r.total_sessions = 5;
  r.cache_hit_ratio = 0.4567;
  r.seal.verify_code = "TV-1234";
  for (int i = 0; i < 6; ++i)
    r.by_tool.push_back({"t" + std::to_string(i), "Tool" + std::to_string(i), 100u * (6 - i)});
  r.by_tool[0].share_pct = 28.571;
  const PcOpOutcome o = usage_outcome_of(r, 14, "en");
  EXPECT_EQ(o.details,
            (std::vector<std::string>{"Window: 2026-01-01 ~ 2026-01-14 (14 days)",
                                      "Total tokens: 1234 | Active days: 3 | Sessions: 5",
                                      "Cache hit ratio: 45.7% | Verify code: TV-1234",
                                      "Tool Tool0: 600 tokens (28.6%)", "Tool Tool1: 500 tokens (0.0%)",
                                      "Tool Tool2: 400 tokens (0.0%)", "Tool Tool3: 300 tokens (0.0%)"}));
  EXPECT_EQ(
      o.summary,
      "Found 1234 total tokens across 6 AI tools. Open AI Report to export your watermarked PNG/PDF poster.");
  EXPECT_EQ(usage_outcome_of(r, 14, "").summary,
            "本机共扫描到 6 款工具、累计 1234 Tokens，可前往「AI 战报」一键导出权威水印海报或 PDF。");
  EXPECT_EQ(usage_outcome_of(r, 14, "ru").summary,
            "Найдено 1234 токенов в 6 ИИ-инструментах. Откройте «ИИ-отчёт» для экспорта PNG/PDF.");
}

}  // namespace
}  // namespace tv4::pc_ops
