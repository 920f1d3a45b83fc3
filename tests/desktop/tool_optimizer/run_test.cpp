#include "tool_optimizer/run.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "blueprints/npm_cache.hpp"
#include "desktop/tool_optimizer/fixture.hpp"
#include "snapshot_store/store.hpp"
#include "support/temp_dir.hpp"

namespace tv4::tool_optimizer {
namespace {

namespace fs = std::filesystem;
using Kind = ProgressEvent::Kind;

constexpr std::string_view kShellPath = "PATH=\"$PATH:/usr/bin:/bin\"\n";

// One event as text, for comparing whole sequences.
std::string show(const ProgressEvent& e) {
  switch (e.kind) {
    case Kind::Step: return "step " + e.first + " " + e.second + " | " + e.third;
    case Kind::Log: return "log " + e.second + " | " + e.first;
    case Kind::Metric: return "metric " + e.first + " " + e.second + " | " + e.third;
  }
  return {};
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Run : ::testing::Test {
  test::FakeMachine m;
  app_state::CoreContext core = app_state::CoreContext::create(
      m.root / "data", "tok", 15790, snapshot_store::open(m.root / "snapshots.db").value());
  std::vector<std::string> seen;

  Run() {
    core.scan_real_home = false;
    blueprints::invalidate_npm_global_cache();
  }
  ~Run() override { blueprints::invalidate_npm_global_cache(); }

  RunOutcome run(std::string_view tool, std::string_view mode, std::string_view lang = "en") {
    seen.clear();
    return run_optimizer_with(core, tool, mode, lang, [this](ProgressEvent e) { seen.push_back(show(e)); },
                              {});
  }
  void fake_npm(std::string_view install) {
    m.add_program(
        "npm", std::string(kShellPath) + "case \"$1\" in\n  install) " + std::string(install) + ";;\nesac\n");
  }
};

TEST_F(Run, OneToolGoldenSequence) {
  m.add_program("codex", "echo 'codex-cli 0.9.0'");
  fake_npm("echo 'changed 1 package'");
  m.put(".codex/config.toml", "model = \"gpt-5\"\n");
  const RunOutcome out = run("codex-cli", "upgrade_and_optimize");
  ASSERT_TRUE(out.snapshot_id);
  const std::string& id = *out.snapshot_id;

  const std::vector<std::string> expected = {
      "step detect running | Inspecting 1 tool(s) & local configs...",
      "log info | Codex CLI / Desktop: v0.9.0 (config: ~/.codex/config.toml)",
      "step detect done | Audited 1 target tool(s)",
      "step snapshot running | Saving 1-second SHA-256 restore snapshot...",
      "log ok | SHA-256 Snapshot: " + id,
      "step snapshot done | Snapshot " + id,
      "step upgrade running | Upgrading Codex CLI / Desktop to latest release...",
      "log cmd | $ npm install -g @openai/codex@latest",
      "log info | changed 1 package",
      "log ok | @openai/codex@latest installed",
      "step upgrade done | Upgraded 1 tool(s)",
      "step optimize running | Applying each tool's config fixes losslessly...",
      "log ok | ✓ Codex CLI / Desktop done (" + (m.home / ".codex/config.toml").string() + ")",
      "log info |   • model_context_window = 1000000 (root TOML)",
      "log info |   • model_auto_compact_token_limit = 900000",
      "log info |   • model_reasoning_effort = \"high\"",
      "metric unlocked_tools Optimized | 1 tool(s)",
      "step optimize done | Processed 1 tool config(s) cleanly (UTF-8 no BOM)",
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(out.details, (std::vector<std::string>{
                             "Codex CLI / Desktop upgrade: 0.9.0 -> 0.9.0",
                             "[Codex CLI / Desktop] model_context_window = 1000000 (root TOML)",
                             "[Codex CLI / Desktop] model_auto_compact_token_limit = 900000",
                             "[Codex CLI / Desktop] model_reasoning_effort = \"high\"",
                         }));
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.op_id, "upgrade_optimize_tool");
  EXPECT_EQ(out.title, "Codex CLI / Desktop Upgrade & Config Optimization Complete");
  EXPECT_EQ(out.summary, "Saved a 1-second SHA-256 restore point and optimized 1 tool configuration(s).");
}

TEST_F(Run, EarlyEndsForAllAndAnUnknownId) {
  struct Case {
    const char* tool;
    const char* lang;
    const char* title;
    const char* summary;
    const char* detail;
  };
  for (const Case& c : {
           Case{"all", "en", "No AI tool detected, nothing changed", "No AI tool detected, nothing changed",
                "No AI tool detected, nothing changed"},
           Case{"all", "ru", "ИИ-инструменты не обнаружены, ничего не изменено",
                "ИИ-инструменты не обнаружены, ничего не изменено",
                "ИИ-инструменты не обнаружены, ничего не изменено"},
           Case{"no-such-tool", "en", "Claude Code", "Not detected, nothing changed",
                "Claude Code: Not detected, nothing changed"},
           Case{"gemini-cli", "ko", "Gemini CLI", "감지되지 않아 아무것도 바꾸지 않았어요",
                "Gemini CLI: 감지되지 않아 아무것도 바꾸지 않았어요"},
       }) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.lang);
    const RunOutcome out = run(c.tool, "upgrade_and_optimize", c.lang);
    EXPECT_EQ(out,
              (RunOutcome{false, "upgrade_optimize_tool", c.title, c.summary, {c.detail}, std::nullopt}));
    EXPECT_EQ(seen, (std::vector<std::string>{std::string("step detect error | ") + c.detail}));
  }
  EXPECT_TRUE(snapshot_store::open_connection(m.root / "snapshots.db").has_value());
}

TEST_F(Run, AllToolsRestorePointCoversEveryFileAndRollsBackByteForByte) {
  const std::map<std::string, std::string> originals = {
      {".claude/settings.json", "{\n  \"model\": \"opus\"\n}\n"},
      {".codex/config.toml", "# mine\nmodel = \"gpt-5\"\r\n"},
      {".gemini/settings.json", "{\"theme\": \"dark\"}"},
  };
  for (const auto& [rel, bytes] : originals) m.put(rel, bytes);
  const RunOutcome out = run("all", "optimize_only");
  ASSERT_TRUE(out.snapshot_id);
  EXPECT_EQ(out.title, "All Local AI Tools Upgrade & Config Optimization Complete");
  EXPECT_TRUE(std::ranges::find(seen, "step upgrade done | Skipped (config-only unlock)") != seen.end());
  EXPECT_TRUE(std::ranges::find(seen, "metric context_window Context Window | 400K → 1M") != seen.end());

  auto loaded = snapshot_store::load_snapshot(core.snapshot_store->db_path, *out.snapshot_id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->app_id, "optimize-all");
  std::vector<std::string> covered;
  for (const auto& f : loaded->files) covered.push_back(f.original_path);
  EXPECT_EQ(covered, (std::vector<std::string>{(m.home / ".claude/settings.json").string(),
                                               (m.home / ".codex/config.toml").string(),
                                               (m.home / ".gemini/settings.json").string()}));
  bool changed = false;
  for (const auto& [rel, bytes] : originals) changed = changed || read_bytes(m.home / rel) != bytes;
  EXPECT_TRUE(changed);

  ASSERT_TRUE(snapshot_store::restore_snapshot(core.snapshot_store->db_path, *out.snapshot_id));
  for (const auto& [rel, bytes] : originals) EXPECT_EQ(read_bytes(m.home / rel), bytes) << rel;
}

TEST_F(Run, OwnEndpointLeavesClaudeCodeAndCodexUntouched) {
  const std::string claude = R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example.net"}})";
  const std::string codex = "openai_base_url = \"https://relay.example.net/v1\"\n";
  m.put(".claude/settings.json", claude);
  m.put(".codex/config.toml", codex);
  const RunOutcome out = run("all", "optimize_only");
  EXPECT_EQ(read_bytes(m.home / ".claude/settings.json"), claude);
  EXPECT_EQ(read_bytes(m.home / ".codex/config.toml"), codex);
  EXPECT_EQ(out.details,
            (std::vector<std::string>{
                "[Claude Code] Claude Code uses its own API endpoint (relay.example.net): context "
                "window and model settings left unchanged",
                "[Codex CLI / Desktop] Codex uses its own API endpoint (relay.example.net): context "
                "window and model settings left unchanged"}));
}

TEST_F(Run, WithoutAStoreTheRunSaysTheChangeCannotBeUndone) {
  core.snapshot_store.reset();
  m.put(".gemini/settings.json", "{}");
  struct Case {
    const char* lang;
    const char* summary;
  };
  for (const Case& c : {
           Case{"zh", "未能创建还原点，已完成 1 项工具配置优化；这些改动无法一键回滚。"},
           Case{"zh-TW", "未能建立還原點，已完成 1 項工具設定優化；這些變更無法一鍵還原。"},
           Case{"ja",
                "復元ポイントを作成できませんでした。1 "
                "件のツール設定を最適化しましたが、この変更は元に戻せません。"},
           Case{"ko",
                "복구 스냅샷을 만들지 못했어요. 1개 도구의 설정을 최적화했지만 이 변경은 되돌릴 수 없어요."},
           Case{"ru",
                "Не удалось создать снимок для отката; обновлены настройки 1 инструментов, отменить это "
                "нельзя."},
           Case{"en",
                "No restore point could be made; optimized 1 tool configuration(s), and these changes cannot "
                "be undone."},
       }) {
    SCOPED_TRACE(c.lang);
    const RunOutcome out = run("gemini-cli", "optimize_only", c.lang);
    EXPECT_FALSE(out.snapshot_id);
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.summary, c.summary);
    EXPECT_TRUE(std::ranges::find(seen, "log warn | No restore point could be made") != seen.end());
    EXPECT_TRUE(std::ranges::find(seen, "step snapshot skipped | No restore point could be made") !=
                seen.end());
  }
}

TEST_F(Run, ModesDecideOk) {
  m.put(".gemini/settings.json", "{}");
  // Present through its footprint only: not upgraded, so upgrade-only reaches nothing.
  const RunOutcome upgrade_only = run("gemini-cli", "upgrade_only");
  EXPECT_FALSE(upgrade_only.ok);
  EXPECT_EQ(upgrade_only.summary,
            "Saved a 1-second SHA-256 restore point and optimized 0 tool configuration(s).");
  EXPECT_TRUE(std::ranges::find(seen, "step optimize done | Skipped (upgrade-only mode)") != seen.end());
  EXPECT_TRUE(
      std::ranges::find(seen, "step upgrade done | Binary check finished (proceeding to config unlock)") !=
      seen.end());
  EXPECT_EQ(upgrade_only.details,
            (std::vector<std::string>{"Gemini CLI: program not found, only the config is tuned"}));

  const RunOutcome any = run("gemini-cli", "whatever");
  EXPECT_TRUE(any.ok);
}

TEST(ContextWindowMetric, ValueInThousands) {
  EXPECT_EQ(context_window_metric("en", true, 400'000),
            ProgressEvent::metric("context_window", "Context Window", "400K → 1M"));
  EXPECT_EQ(context_window_metric("ja", true, 272'999),
            ProgressEvent::metric("context_window", "コンテキスト", "272K → 1M"));
  EXPECT_EQ(context_window_metric("en", false, 400'000), std::nullopt);
}

}  // namespace
}  // namespace tv4::tool_optimizer
