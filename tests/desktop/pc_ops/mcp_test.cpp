#include "pc_ops/mcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "snapshot_store/store.hpp"
#include "support/peak_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace tv4::pc_ops {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using test::TempDir;

struct McpMachine {
  TempDir root;
  fs::path home = root / "home";
  fs::path claude = home / ".claude.json";
  ScopedEnv h{"HOME", home.string()};
  ScopedEnv u{"USERPROFILE", std::nullopt};
  ScopedEnv a{"APPDATA", std::nullopt};
  app_state::CoreContext core;
  state::DesktopState state;
  std::vector<OpProgressEvent> events;
  McpMachine() {
    fs::create_directories(home);
    core.snapshot_store = snapshot_store::open(root / "snapshots.db").value();
  }
  PcOpOutcome run(const json& params, std::string_view lang = "en") {
    events.clear();
    return manage_mcp_servers(core, state, params, lang,
                              [&](OpProgressEvent e) { events.push_back(std::move(e)); });
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* s = std::get_if<OpProgressEvent::Step>(&e.event))
        out.push_back(s->step_id + " " + s->status + " " + s->detail);
    return out;
  }
};

const json kInstall = {{"action", "install"}};

TEST(Mcp, ListsEveryCandidateFile) {
  McpMachine m;
  EXPECT_EQ(m.run(json::object()).details,
            (std::vector<std::string>{
                "No MCP servers configured yet. Available 1-click installs: context7, filesystem, "
                "fetch, playwright, memory."}));
  test::write_file(m.claude, R"({"mcpServers":{"memory":{}}})");
  fs::create_directories(m.home / ".config/Claude");
  test::write_file(m.home / ".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"memory":{}}})");
  // "Install" in another letter case lists.
  const PcOpOutcome out = m.run({{"action", "Install"}}, "zh-TW");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.title, "本机已配置的 MCP 服务器");
  EXPECT_EQ(out.summary, "共检测到 2 项已配置的 MCP 服务器。");
  EXPECT_EQ(out.details,
            (std::vector<std::string>{"memory — Claude Code (~/.claude.json)", "memory — Claude Desktop"}));
  EXPECT_EQ(m.steps(), (std::vector<std::string>{
                           "snapshot skipped Read-only MCP inspection",
                           "apply running Scanning ~/.claude.json and Claude Desktop configs...",
                           "apply done Detected 2 MCP server(s)", "verify done Inspection complete"}));
}

TEST(Mcp, InstallCreatesAFileWithOnlyTheEntry) {
  McpMachine m;
  const PcOpOutcome out = m.run({{"action", "install"}, {"server", "  Context7 "}});
  ASSERT_TRUE(out.ok) << out.summary;
  EXPECT_EQ(out.title, "Installed MCP Server: context7");
  EXPECT_EQ(
      json::parse(test::read_file(m.claude)),
      json::parse(
          R"({"mcpServers":{"context7":{"command":"npx","args":["-y","@upstash/context7-mcp@latest"]}}})"));
  EXPECT_EQ(out.details, (std::vector<std::string>{
                             "Config file: " + m.claude.string(),
                             R"(Spec: {"args":["-y","@upstash/context7-mcp@latest"],"command":"npx"})"}));
  ASSERT_TRUE(out.snapshot_id);
  ASSERT_EQ(m.state.snapshots.size(), 1u);
  EXPECT_EQ(m.state.snapshots[0].snapshot_id, *out.snapshot_id);
  EXPECT_EQ(m.state.snapshots[0].target, "legacy-migration");
  EXPECT_EQ(m.state.snapshots[0].summary, "Install MCP server 'context7' into ~/.claude.json");
  EXPECT_FALSE(m.state.legacy_migrated);
  // Rolling back removes the file the install created.
  ASSERT_TRUE(snapshot_store::restore_snapshot(m.core.snapshot_store->db_path, *out.snapshot_id));
  EXPECT_FALSE(fs::exists(m.claude));
}

TEST(Mcp, InstallMergesAndLeavesTheRestOfTheFileAsItWas) {
  McpMachine m;
  const std::string head =
      "{\n  \"numStartups\": 12,\n  \"projects\": {\"/w\": {\"allowedTools\": []}},\n"
      "  \"mcpServers\": {\n    \"memory\": ";
  const std::string tail = ",\n    \"keep\": {\"command\": \"k\"}\n  },\n  \"zeta\": true\n}\n";
  const std::string before = head + R"({"command": "old", "env": {"X": "1"}})" + tail;
  test::write_file(m.claude, before);
  fs::permissions(m.claude, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

  const PcOpOutcome out = m.run({{"action", "install"}, {"server", "memory"}}, "ru");
  ASSERT_TRUE(out.ok) << out.summary;
  EXPECT_EQ(out.title, "MCP-сервер memory установлен");
  const std::string after = test::read_file(m.claude);
  EXPECT_EQ(after.substr(0, head.size()), head);
  EXPECT_EQ(after.substr(after.size() - tail.size()), tail);
  EXPECT_EQ(json::parse(after)["mcpServers"]["memory"],
            json::parse(R"({"command":"npx","args":["-y","@modelcontextprotocol/server-memory"]})"));
  EXPECT_EQ(test::file_mode(m.claude), 0600u);

  // A second install of the same template makes its own restore point;
  // rolling the first one back brings the original bytes back.
  const PcOpOutcome again = m.run({{"action", "install"}, {"server", "memory"}});
  ASSERT_TRUE(again.snapshot_id);
  EXPECT_NE(*again.snapshot_id, *out.snapshot_id);
  EXPECT_EQ(test::read_file(m.claude), after);
  ASSERT_TRUE(snapshot_store::restore_snapshot(m.core.snapshot_store->db_path, *out.snapshot_id));
  EXPECT_EQ(test::read_file(m.claude), before);
}

TEST(Mcp, ArrayServersBecomeAnObjectWithTheNewEntry) {
  McpMachine m;
  test::write_file(m.claude, "{\"b\": 1, \"mcpServers\": [\"x\"], \"a\": 2}\n");
  m.core.snapshot_store.reset();
  const PcOpOutcome out = m.run({{"action", "install"}, {"server", "fetch"}});
  ASSERT_TRUE(out.ok);
  const json doc = json::parse(test::read_file(m.claude));
  EXPECT_EQ(
      doc,
      json::parse(R"({"b":1,"a":2,"mcpServers":{"fetch":{"command":"uvx","args":["mcp-server-fetch"]}}})"));
  // No store: the install still writes and says it cannot be undone.
  EXPECT_FALSE(out.snapshot_id);
  EXPECT_TRUE(m.state.snapshots.empty());
  EXPECT_EQ(out.summary,
            "Wrote `fetch` cleanly into " + m.claude.string() +
                " (UTF-8 without BOM). No rollback snapshot could be made, so this change cannot be undone.");
  EXPECT_EQ(m.steps()[1], "snapshot skipped No restore point could be made");
}

TEST(Mcp, RefusalsLeaveTheFileUntouched) {
  McpMachine m;
  const PcOpOutcome unknown = m.run({{"action", "install"}, {"server", " nope "}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.title, "Unsupported MCP server");
  EXPECT_EQ(
      unknown.summary,
      "Unknown curated MCP server ' nope '. Supported: context7, filesystem, fetch, playwright, memory.");
  EXPECT_FALSE(fs::exists(m.claude));

  for (const std::string& text :
       std::vector<std::string>{"{not json", "[1,2]", "\"text\"", std::string("\xff\xfe{}", 4)}) {
    SCOPED_TRACE(text);
    test::write_file(m.claude, text);
    const PcOpOutcome out = m.run(kInstall);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.title, "Failed to configure MCP 'context7'");
    EXPECT_EQ(out.summary, "~/.claude.json is not a valid JSON object; left unchanged");
    EXPECT_FALSE(out.snapshot_id);
    EXPECT_EQ(test::read_file(m.claude), text);
  }
  EXPECT_TRUE(m.state.snapshots.empty());

  ScopedEnv blank("HOME", " ");
  const PcOpOutcome homeless = m.run(kInstall);
  EXPECT_EQ(homeless.title, "Home directory unavailable");
  EXPECT_EQ(homeless.summary, "Unable to resolve user home directory for ~/.claude.json.");
}

// ~/.claude.json as a FIFO nobody writes to, or as a link to an endless
// device: both actions answer at once, as for a file they cannot read.
TEST(Mcp, AFifoOrADeviceAsClaudeJsonAnswersAtOnce) {
  for (const std::string kind : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(kind);
    McpMachine m;
    if (kind == "fifo")
      test::make_fifo(m.claude);
    else
      fs::create_symlink(kind, m.claude);
    fs::create_directories(m.home / ".config/Claude");
    test::write_file(m.home / ".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"memory":{}}})");

    PcOpOutcome list, install;
    std::size_t added = 0;
    EXPECT_TRUE(test::returns_within(std::chrono::seconds(1), m.claude, [&] {
      added = test::peak_added_memory([&] {
        list = m.run(json::object());
        install = m.run(kInstall);
      });
    }));
    EXPECT_LT(added, std::size_t{32} << 20);
    EXPECT_TRUE(list.ok);
    EXPECT_EQ(list.details, (std::vector<std::string>{"memory — Claude Desktop"}));
    EXPECT_FALSE(install.ok);
    EXPECT_EQ(install.summary, "~/.claude.json is not a valid JSON object; left unchanged");
    EXPECT_FALSE(install.snapshot_id);
    EXPECT_TRUE(m.state.snapshots.empty());
    const auto st = fs::symlink_status(m.claude).type();
    EXPECT_EQ(st, kind == "fifo" ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

TEST(Mcp, FilesystemTemplatePointsAtDocuments) {
  McpMachine m;
  const auto tpl = find_mcp_template("FILESYSTEM");
  ASSERT_TRUE(tpl);
  EXPECT_EQ(tpl->server["args"].back(), (m.home / "Documents").string());
  EXPECT_FALSE(find_mcp_template("context 7"));
}

}  // namespace
}  // namespace tv4::pc_ops
