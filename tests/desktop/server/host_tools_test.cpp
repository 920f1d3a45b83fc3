/*
 * Runs detect_host_tools on an invented machine built in a temporary directory and compares the
 * tools, routing modes and runtimes it reports. A test first writes programs and configuration
 * files, then scans, then compares through found() and expect_tools(). HOME, PATH and the working
 * directory belong to the whole process, so they are changed for a limited time and put back. The
 * last test reaches the same detection through the rescan route.
 */
#include "own_endpoint/host_tools.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// An empty path means that this part was not found: a tool may be known by its program alone or by
// its configuration alone.
struct Expect {
  std::string mode;
  std::optional<fs::path> binary;
  std::optional<fs::path> config;
};

// A machine of its own: HOME, PATH and the Windows variables under a temporary directory.
class HostMachine : public ::testing::Test {
 protected:
  // dir is relative to the temporary root, so it can name a PATH folder such as bin1 or a place
  // outside PATH.
  void program(const std::string& dir, const std::string& name) { write_file(t / dir / name, "#!/bin/sh\n"); }
  // Also checks that each entry is filed under its own app_id and marked as detected. The map is
  // returned by value, so found(s)["x"] on a missing tool gives an empty Expect and leaves the
  // state unchanged.
  std::map<std::string, Expect> found(const state::DesktopState& s) {
    std::map<std::string, Expect> out;
    for (const auto& [id, tool] : s.detected_host_tools) {
      EXPECT_EQ(tool.app_id, id);
      EXPECT_TRUE(tool.detected);
      out[id] = {tool.routing_mode,
                 tool.binary_path ? std::optional<fs::path>(*tool.binary_path) : std::nullopt,
                 tool.config_path ? std::optional<fs::path>(*tool.config_path) : std::nullopt};
    }
    return out;
  }

  // Must stay the first member: the initializers below use it, and the directory is removed only
  // after the variables are restored.
  TempDir t;
  ScopedEnv home{"HOME", (t / "home").string()};
  // Unset, so that values from the real environment cannot add places to search.
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv roaming{"APPDATA", std::nullopt};
  // bin1 comes before bin2, and nothing of the real PATH remains.
  ScopedEnv path{"PATH", (t / "bin1").string() + ":" + (t / "bin2").string()};
};

void expect_tools(const std::map<std::string, Expect>& got, const std::map<std::string, Expect>& want) {
  std::vector<std::string> got_ids, want_ids;
  for (const auto& [id, e] : got) got_ids.push_back(id);
  for (const auto& [id, e] : want) want_ids.push_back(id);
  // Comparing the full id lists first makes an unexpected tool fail as well as a missing one.
  EXPECT_EQ(got_ids, want_ids);
  for (const auto& [id, e] : want) {
    SCOPED_TRACE(id);
    const auto it = got.find(id);
    if (it == got.end()) continue;
    EXPECT_EQ(it->second.mode, e.mode);
    EXPECT_EQ(it->second.binary, e.binary);
    EXPECT_EQ(it->second.config, e.config);
  }
}

TEST_F(HostMachine, RoutingModesFromTheConfigurationText) {
  const fs::path h = t / "home";
  program("bin2", "claude");
  program("bin1", "codex");
  program("bin2", "codex.cmd");  // a later directory loses to an earlier one
  program("bin2", "openclaw");
  program("bin1", "node");
  program("bin2", "uv");
  fs::create_directories(t / "bin1" / "git");  // a directory is not a program
  write_file(h / ".claude/settings.json",
             R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:15790","api_key":"x"}})");
  // Key case does not matter, but the port does: 9999 is not 15790, so this local address counts
  // as "byok".
  write_file(h / ".codex/config.toml", "[model_providers.acme]\nBASE_URL = \"http://127.0.0.1:9999\"\n");
  write_file(h / ".config/opencode/opencode.json",
             R"({"provider":{"x":{"options":{"baseUrl":"https://relay.tolvane.com"}}}})");
  write_file(h / ".config/Code/User/settings.json", R"({"OPENAI_API_KEY":"sk"})");
  // The macOS and Windows homes of tools are not looked at on Linux.
  write_file(h / ".config/Claude/claude_desktop_config.json", "caf\xE9");
  write_file(h / "Library/Application Support/Code/User/settings.json", "{}");
  // The bundles supply no program path: cherry-studio is expected without one, and zed gets
  // bin2/zeditor.
  fs::create_directories(t / "apps/Zed.app");
  fs::create_directories(t / "apps/Cherry Studio.app");
  // Zed as distribution packages name it, configured in the XDG folder.
  program("bin2", "zeditor");
  write_file(h / ".config/zed/settings.json",
             R"({"language_models":{"anthropic":{"api_url":"http://127.0.0.1:15790"}}})");
  // The bare folder is enough to report cherry-studio, as "unconfigured" and with the folder
  // itself as its config path.
  fs::create_directories(h / ".config/CherryStudio");

  state::DesktopState s;
  // A leftover from an earlier scan. It is missing from the expected list, so detection has to
  // replace the old map and not add to it.
  s.detected_host_tools["gone"] =
      state::DetectedHostTool{"gone", true, "official", std::nullopt, std::nullopt};
  own_endpoint::detect_host_tools(s, t / "apps");
  EXPECT_EQ(s.detected_runtimes, (std::vector<std::string>{"Node", "uv"}));
  expect_tools(found(s), {
                             {"claude-code", {"tv4", t / "bin2/claude", h / ".claude/settings.json"}},
                             {"codex-cli", {"byok", t / "bin1/codex", h / ".codex/config.toml"}},
                             {"cherry-studio", {"unconfigured", std::nullopt, h / ".config/CherryStudio"}},
                             {"vscode-claude", {"byok", std::nullopt, h / ".config/Code/User/settings.json"}},
                             {"opencode", {"tv4", std::nullopt, h / ".config/opencode/opencode.json"}},
                             {"openclaw", {"official", t / "bin2/openclaw", std::nullopt}},
                             {"zed", {"tv4", t / "bin2/zeditor", h / ".config/zed/settings.json"}},
                         });

  // The Windows variables do not move the Linux rows, and XDG_CONFIG_HOME does.
  ScopedEnv appdata("APPDATA", (t / "roaming").string());
  // Cherry Studio's folder exists only under ~/.config, so it vanishes once this variable points
  // elsewhere, while Zed is found at its new place.
  ScopedEnv xdg("XDG_CONFIG_HOME", (t / "xdg").string());
  write_file(t / "roaming/Zed/settings.json", "{}");
  write_file(t / "xdg/zed/settings.json", "{}");
  own_endpoint::detect_host_tools(s, t / "apps");
  EXPECT_EQ(found(s)["zed"].config, t / "xdg/zed/settings.json");
  EXPECT_EQ(found(s)["zed"].mode, "official");
  EXPECT_FALSE(found(s).contains("cherry-studio"));
}

// zed.dev's own script leaves the program in ~/.local/zed.app, linked from a
// folder that may not be on PATH.
TEST_F(HostMachine, ZedFromItsInstallScriptAndOnlyToolsMadeForLinux) {
  // This folder is not on the fixture's PATH, so the program can only be found by looking in the
  // install location itself.
  program("home/.local/zed.app/bin", "zed");
  state::DesktopState s;
  own_endpoint::detect_host_tools(s, t / "apps");
  expect_tools(found(s), {{"zed", {"official", t / "home/.local/zed.app/bin/zed", std::nullopt}}});
  for (const char* id : {"claude-desktop", "codex-desktop", "trae"})
    EXPECT_FALSE(found(s).contains(id)) << id;
}

// The program alone yields codex-cli and nothing else; since expect_tools compares all ids, a
// codex-desktop entry would fail the test.
TEST_F(HostMachine, CodexDesktopNeedsTheCodexConfiguration) {
  program("bin1", "codex");
  state::DesktopState s;
  own_endpoint::detect_host_tools(s, t / "apps");
  expect_tools(found(s), {{"codex-cli", {"official", t / "bin1/codex", std::nullopt}}});
}

TEST_F(HostMachine, PathEdgeCases) {
  // The folder cwd is not on PATH. Node can only be found there through the empty PATH element,
  // once cwd is the working directory.
  program("cwd", "node");
  program("bin1", "claude");
  write_file(t / "home/.claude/settings.json", "{}");
  // The working directory is process-wide. It is restored at the end, before the temporary
  // directory holding cwd is removed.
  const fs::path before = fs::current_path();
  fs::current_path(t / "cwd");
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::vector<std::string> runtimes;
    std::optional<fs::path> claude;
  };
  const Case cases[] = {
      {"empty element is the working directory", ":" + (t / "bin1").string(), {"Node"}, t / "bin1/claude"},
      {"unset", std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv p("PATH", c.path);
    state::DesktopState s;
    own_endpoint::detect_host_tools(s, t / "apps");
    EXPECT_EQ(s.detected_runtimes, c.runtimes);
    // With PATH unset this must be empty, although the settings file under HOME still exists.
    EXPECT_EQ(found(s)["claude-code"].binary, c.claude);
  }
  {
    // Without a home, no configuration is probed, but programs on PATH still count.
    ScopedEnv h("HOME", "  ");
    state::DesktopState s;
    own_endpoint::detect_host_tools(s, t / "apps");
    expect_tools(found(s), {{"claude-code", {"official", t / "bin1/claude", std::nullopt}}});
  }
  fs::current_path(before);
}

TEST_F(HostMachine, RescanAnswersTheStateAndSavesNothing) {
  program("bin1", "claude");
  // The server runs inside the test process, so the route's scan sees the fixture's HOME and PATH.
  test::DesktopServer s;
  s.state.core->with([](app_state::CoreContext& c) {
    c.endpoint_scanner = [](const app_state::CoreContext&) {
      return std::vector<std::string>{"claude-code"};
    };
  });
  // A refused rescan must not even scan: the tool map is still empty afterwards.
  const auto refused = s.request("POST", "/api/tools/rescan");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(refused->body, "");
  EXPECT_TRUE(
      s.state.state->with([](const state::DesktopState& st) { return st.detected_host_tools.empty(); }));

  const auto res =
      s.request("POST", "/api/tools/rescan", "x-tolvane-token: " + s.state.session_token + "\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  const auto body = nlohmann::json::parse(res->body);
  ASSERT_EQ(body["detected_host_tools"].size(), 1u);
  EXPECT_EQ(body["detected_host_tools"]["claude-code"]["binary_path"], (t / "bin1/claude").string());
  EXPECT_EQ(body["own_endpoint_tools"], nlohmann::json({"claude-code"}));
  // The results live in memory and in the reply; a rescan does not write the state file.
  EXPECT_FALSE(fs::exists(s.state.state_path));
}

}  // namespace
}  // namespace tv4::server
