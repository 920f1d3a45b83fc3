#include "pc_ops/suggest.hpp"

#include <gtest/gtest.h>

namespace tv4::pc_ops {
namespace {

using nlohmann::json;

kb_store::KbSearchHit hit_with_blueprint(std::optional<std::string> blueprint) {
  kb_store::KbSearchHit h;
  h.doc_id = "doc";
  h.blueprint_id = std::move(blueprint);
  return h;
}

TEST(SuggestOps, PicksGroupsToolsAndServersByKeyword) {
  struct Case {
    const char* what;
    std::string prompt;
    std::vector<kb_store::KbSearchHit> hits;
    std::vector<std::pair<std::string, json>> want;  // op_id, params
  };
  const std::vector<kb_store::KbSearchHit> with_bp = {hit_with_blueprint("cherry-studio")};
  const std::vector<kb_store::KbSearchHit> without_bp = {hit_with_blueprint(std::nullopt)};
  const std::vector<Case> cases = {
      {"upgrade + Codex",
       "Please upgrade Codex",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "codex-cli"}, {"mode", "upgrade_and_optimize"}}}}},
      {"upgrade without a tool",
       "upgrade everything",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "all"}, {"mode", "upgrade_and_optimize"}}}}},
      {"400k names Claude Code",
       "raise the 400k limit",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "claude-code"}, {"mode", "upgrade_and_optimize"}}}}},
      {"Codex is checked before Claude",
       "upgrade claude and codex",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "codex-cli"}, {"mode", "upgrade_and_optimize"}}}}},
      {"proxy words: health then proxy",
       "代理连不上",
       {},
       {{"inspect_pc_health", json::object()}, {"heal_network_proxy", json::object()}}},
      {"install + playwright + mcp with a blueprint hit",
       "install the playwright mcp",
       with_bp,
       {{"manage_mcp_servers", {{"action", "install"}, {"server", "playwright"}}},
        {"install_ai_app", {{"app_id", "cherry-studio"}}}}},
      {"the same without hits",
       "install the playwright mcp",
       {},
       {{"manage_mcp_servers", {{"action", "install"}, {"server", "playwright"}}}}},
      {"a first hit without blueprint",
       "install the playwright mcp",
       without_bp,
       {{"manage_mcp_servers", {{"action", "install"}, {"server", "playwright"}}}}},
      {"filesystem alone does not trigger MCP", "my filesystem", {}, {}},
      {"mcp with filesystem picks it",
       "add the filesystem mcp",
       {},
       {{"manage_mcp_servers", {{"action", "install"}, {"server", "filesystem"}}}}},
      {"usage days is a number", "show my usage report", {}, {{"scan_ai_usage_report", {{"days", 30}}}}},
      {"inside longer words",
       "checkout 1mb",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "claude-code"}, {"mode", "upgrade_and_optimize"}}},
        {"inspect_pc_health", json::object()}}},
      {"Cyrillic capitals are not lowered", "ОЧИСТИ", {}, {}},
      {"Cyrillic in lower case", "очисти", {}, {{"clean_pc_cache", {{"mode", "clean"}}}}},
      {"four groups keep the first three",
       "upgrade, clean cache and fix proxy",
       {},
       {{"upgrade_optimize_tool", {{"tool_id", "all"}, {"mode", "upgrade_and_optimize"}}},
        {"clean_pc_cache", {{"mode", "clean"}}},
        {"inspect_pc_health", json::object()}}},
      {"empty prompt", "", with_bp, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = suggest_ops(c.prompt, "en", c.hits);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].op_id, c.want[i].first);
      EXPECT_EQ(got[i].params, c.want[i].second);
      EXPECT_EQ(got[i].params.dump(), c.want[i].second.dump());  // 30 stays an integer
    }
  }
}

TEST(SuggestOps, TextsFollowTheLanguageAndFillTemplates) {
  struct Case {
    std::string lang;
    std::string label;
    std::string summary_start;
  };
  const Case cases[] = {
      {"en", "Install context7 MCP server", "Creates a 1-second snapshot"},
      {"ja", "Install context7 MCP server", "Creates"},
      {"ko", "Install context7 MCP server", "Creates"},
      {"zh-TW", "一键配置 context7 MCP 服务器", "先创建"},
      {"", "一键配置 context7 MCP 服务器", "先创建"},
      {"ru", "Установить MCP context7", "Создаёт снимок"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    const auto got = suggest_ops("context7 please", c.lang, {});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].label, c.label);
    EXPECT_TRUE(got[0].summary.starts_with(c.summary_start)) << got[0].summary;
    EXPECT_EQ(got[0].risk, "config");
  }
  // The app is named by its catalogue title, never by its id.
  const std::pair<const char*, const char*> installs[] = {
      {"en", "Install & calibrate Zed Editor"},
      {"ja", "Install & calibrate Zed Editor"},
      {"zh-TW", "一键安装并校准 Zed 编辑器"},
      {"ru", "Установить и настроить Редактор Zed"},
  };
  for (const auto& [lang, label] : installs) {
    const auto install = suggest_ops("setup", lang, {hit_with_blueprint("zed")});
    ASSERT_EQ(install.size(), 1u);
    EXPECT_EQ(install[0].label, label) << lang;
  }
  // An id the catalogue does not know stays as it is.
  EXPECT_EQ(suggest_ops("setup", "en", {hit_with_blueprint("no-such-app")})[0].label,
            "Install & calibrate no-such-app");
  const auto safe = suggest_ops("disk", "en", {});
  ASSERT_EQ(safe.size(), 1u);
  EXPECT_EQ(safe[0].risk, "safe");
}

}  // namespace
}  // namespace tv4::pc_ops
