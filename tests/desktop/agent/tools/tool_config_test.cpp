// The tool configuration reader: where each tool's file is looked for, which
// candidate is chosen, the formats, parse failures, the size cap, YAML
// anchors, masked secrets and the path policy's refusals.
#include "agent/tools/tool_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/prepare/turn_policy.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/net_hosts.hpp"
#include "agent/tools/read_tools.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tv4::test::write_file;

TEST(ToolConfigLocations, PerToolAndSystem) {
  const struct {
    const char* os;
    const char* app;
    std::vector<std::string> want;  // relative to the home
  } cases[] = {
      {"linux", "claude-code", {".claude/settings.json"}},
      {"linux", "codex-cli", {".codex/config.toml"}},
      {"linux", "claude-desktop", {".config/Claude/claude_desktop_config.json"}},
      {"macos", "claude-desktop", {"Library/Application Support/Claude/claude_desktop_config.json"}},
      {"windows",
       "claude-desktop",
       {"AppData/Roaming/Claude/claude_desktop_config.json",
        "AppData/Local/Claude-3p/claude_desktop_config.json"}},
      {"linux", "opencode", {".config/opencode/opencode.json"}},
      {"linux", "gemini-cli", {".gemini/settings.json"}},
      {"linux", "aider", {".aider.conf.yml"}},
      {"linux", "openclaw", {".openclaw/openclaw.json", ".openclaw/config.json"}},
      {"linux",
       "cline",
       {".config/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json"}},
      {"macos", "cherry-studio", {"Library/Application Support/CherryStudio/config.json"}},
      {"linux", "cc-switch", {".cc-switch/settings.json"}},
      {"linux", "magpie", {".magpie/providers.json", ".config/magpie/providers.json"}},
  };
  const fs::path home = "/home/ada";
  for (const auto& c : cases) {
    tv4::own_endpoint::ToolEnv env;
    env.os = c.os;
    env.home = home;
    std::vector<fs::path> want;
    for (const auto& rel : c.want) want.push_back(tv4::agent::tools::sys::join_relative(home, rel));
    EXPECT_EQ(tv4::agent::tools::sys::tool_config_locations(c.app, env), want) << c.os << " " << c.app;
  }
  tv4::own_endpoint::ToolEnv env;
  env.home = home;
  for (const char* unknown : {"cursor", "Claude-Code", ""}) {
    EXPECT_EQ(tv4::agent::tools::sys::tool_config_locations(unknown, env), std::nullopt) << unknown;
    EXPECT_TRUE(tv4::agent::tools::sys::config_locations(env)(unknown).empty());
  }
  env.vars["CLAUDE_CONFIG_DIR"] = "/srv/claude";
  env.codex_home = "/srv/codex";
  EXPECT_EQ(tv4::agent::tools::sys::tool_config_locations("claude-code", env),
            std::vector<fs::path>{"/srv/claude/settings.json"});
  EXPECT_EQ(tv4::agent::tools::sys::config_locations(env)("codex-cli"),
            std::vector<fs::path>{"/srv/codex/config.toml"});
}

TEST(ToolConfigFormat, ByExtension) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/h/settings.json", "json"}, {"/h/settings.JSON", "json"},   {"/h/a.jsonc", "jsonc"},
      {"/h/config.TOML", "toml"},   {"/h/.aider.conf.yml", "yaml"}, {"/h/c.yaml", "yaml"},
      {"/h/providers", "json"},     {"/h/.npmrc", "json"},          {"/h/notes.txt", "json"},
      {"/h/x.yaml/config", "json"},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::agent::tools::sys::config_format(c.path), c.want) << c.path;
}

class ToolConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    fs::create_directories(home_);
    ctx_.switches = {true, true, true};
    ctx_.tool_env = tv4::own_endpoint::sandbox_tool_environment(home_);
    ctx_.policy = tv4::agent::prepare::build_path_policy(home_.string(), (root_ / "data").string(), {});
  }
  json read(std::string_view app) { return tv4::agent::tools::read_tool_config({{"app_id", app}}, ctx_); }
  void put(std::string_view rel, std::string_view text) { write_file(home_ / rel, text); }

  tv4::test::TempDir dir_;
  fs::path root_;
  fs::path home_;
  tv4::agent::prepare::ReadCallContext ctx_;
};

TEST_F(ToolConfigTest, ChoosesTheFirstExistingCandidate) {
  auto r = read("magpie");
  EXPECT_EQ(r, (json{{"kind", "tool_config"},
                     {"app_id", "magpie"},
                     {"path", "~/.magpie/providers.json"},
                     {"exists", false},
                     {"format", "json"},
                     {"config", nullptr}}));
  put(".config/magpie/providers.json", R"({"default": "second"})");
  r = read("magpie");
  EXPECT_EQ(r["path"], "~/.config/magpie/providers.json");
  EXPECT_EQ(r["exists"], true);
  EXPECT_EQ(r["config"], (json{{"default", "second"}}));
  put(".magpie/providers.json", R"({"default": "first"})");
  EXPECT_EQ(read("magpie")["config"], (json{{"default", "first"}}));
}

TEST_F(ToolConfigTest, FormatsAndParseFailures) {
  const struct {
    const char* app;
    const char* file;
    std::string text;
    const char* format;
    json config;  // null: a parse failure
  } cases[] = {
      {"codex-cli",
       ".codex/config.toml",
       "model = \"gpt-5\"\n[tui]\nnotifications = true\n",
       "toml",
       {{"model", "gpt-5"}, {"tui", {{"notifications", true}}}}},
      {"codex-cli", ".codex/config.toml", "model = \n", "toml", nullptr},
      {"aider",
       ".aider.conf.yml",
       "model: sonnet\nauto-commits: false\n",
       "yaml",
       {{"model", "sonnet"}, {"auto-commits", false}}},
      {"aider", ".aider.conf.yml", "base: &b\n  model: sonnet\nother: *b\n", "yaml", nullptr},
      {"aider", ".aider.conf.yml", "model: [unclosed\n", "yaml", nullptr},
      {"claude-code",
       ".claude/settings.json",
       "\xEF\xBB\xBF{\n  // the model\n  \"model\": \"opus\",\n}\n",
       "json",
       {{"model", "opus"}}},
      {"claude-code", ".claude/settings.json", "{\"model\": ", "json", nullptr},
      {"cc-switch", ".cc-switch/settings.json", "{\"name\": \"caf\xE9\"}", "json", nullptr},
      {"opencode",
       ".config/opencode/opencode.jsonc",
       "{/* c */ \"theme\": \"dark\"}",
       "jsonc",
       {{"theme", "dark"}}},
  };
  for (const auto& c : cases) {
    put(c.file, c.text);
    const auto r = read(c.app);
    EXPECT_EQ(r["exists"], true) << c.file << r.dump();
    EXPECT_EQ(r["format"], c.format) << c.file;
    EXPECT_EQ(r["config"], c.config) << c.text;
    if (c.config.is_null()) {
      EXPECT_EQ(r["parse_error"], std::string("the file is not valid ") + c.format) << c.text;
    } else {
      EXPECT_FALSE(r.contains("parse_error")) << c.text;
    }
    fs::remove(home_ / c.file);
  }
}

TEST_F(ToolConfigTest, SizeCap) {
  const std::string head = R"({"padding": ")";
  const std::string tail = "\"}";
  const std::string fits = head + std::string(262'144 - head.size() - tail.size(), ' ') + tail;
  put(".config/Claude/claude_desktop_config.json", fits);
  auto r = read("claude-desktop");
  EXPECT_EQ(r["exists"], true);
  EXPECT_TRUE(r["config"].is_object()) << r.dump().substr(0, 200);
  put(".config/Claude/claude_desktop_config.json", fits + " ");
  r = read("claude-desktop");
  EXPECT_EQ(r, (json{{"kind", "error"},
                     {"code", "too_large"},
                     {"message", "this configuration file is over 256 KiB"}}));
}

TEST_F(ToolConfigTest, SecretsAreMasked) {
  const std::string token = "sk-ant-api03-Qw7Er9Ty2Ui4Op6As8Df0Gh";
  put(".claude/settings.json", R"({"env": {"ANTHROPIC_AUTH_TOKEN": ")" + token +
                                   R"(", "ANTHROPIC_BASE_URL": "https://relay.example.net/v1"}})");
  const auto r =
      tv4::agent::tools::execute_read_tool({"c1", "read_tool_config", {{"app_id", "claude-code"}}}, ctx_);
  const auto& masked = r["config"]["env"]["ANTHROPIC_AUTH_TOKEN"].get_ref<const std::string&>();
  EXPECT_TRUE(tv4::agent::redact::is_mask(masked)) << masked;
  EXPECT_EQ(r.dump().find("Qw7Er9Ty2Ui4"), std::string::npos);
  EXPECT_EQ(r["config"]["env"]["ANTHROPIC_BASE_URL"], "https://relay.example.net/v1");
}

TEST_F(ToolConfigTest, ArgumentsAndPolicyRefusals) {
  using tv4::agent::tools::read_tool_config;
  const auto code = [](const json& r) { return r.value("code", std::string("ok")); };
  EXPECT_EQ(read("cursor"),
            (json{{"kind", "error"},
                  {"code", "unsupported_app"},
                  {"message", "Tolvane does not know where this app keeps its configuration"}}));
  for (const json& input : {json::object(), json{{"app_id", 3}}, json::array()}) {
    EXPECT_EQ(read_tool_config(input, ctx_)["message"], "app_id: the id of a known AI tool is required")
        << input.dump();
  }
  const struct {
    const char* claude_dir;  // relative to the home unless it names its own root
    const char* want;
  } cases[] = {
      {".ssh/claude", "protected_path"},  // inside a protected place
      {"folder", "not_a_file"},           // settings.json is a folder there
      {"relative/dir", "not_absolute"},
      {"missing", "ok"},  // not found is an answer, not an error
  };
  fs::create_directories(home_ / "folder/settings.json");
  put(".ssh/claude/settings.json", "{}");
  for (const auto& c : cases) {
    const std::string dir =
        std::string(c.claude_dir).starts_with("relative") ? c.claude_dir : (home_ / c.claude_dir).string();
    ctx_.tool_env.vars["CLAUDE_CONFIG_DIR"] = dir;
    const auto r = read("claude-code");
    EXPECT_EQ(code(r), c.want) << c.claude_dir << " " << r.dump();
    if (code(r) == "ok") {
      EXPECT_EQ(r["exists"], false);
    }
  }
}

TEST_F(ToolConfigTest, FileReplacedAfterTheCheck) {
  put(".cc-switch/settings.json", "{}");
  const auto path = (home_ / ".cc-switch/settings.json").string();
  const auto resolved = tv4::agent::prepare::resolve_path_kind(path, ctx_.policy);
  ASSERT_TRUE(resolved);
  put(".cc-switch/other.json", "{\"swapped\": true}");
  fs::rename(home_ / ".cc-switch/other.json", path);
  const auto r = tv4::agent::tools::sys::read_tool_config_file(*resolved, "json", ctx_.policy);
  ASSERT_TRUE(std::holds_alternative<tv4::agent::tools::sys::ConfigError>(r));
  EXPECT_EQ(std::get<tv4::agent::tools::sys::ConfigError>(r).error["message"],
            "the file changed after it was checked");
}

TEST_F(ToolConfigTest, ConfiguredHostsReachTheNetworkCheck) {
  put(".codex/config.toml", "[model_providers.relay]\nbase_url = \"https://gateway.example.org/v1\"\n");
  EXPECT_FALSE(tv4::agent::tools::net::allowed_hosts(ctx_).contains("gateway.example.org"));
  ctx_.config_locations = tv4::agent::tools::sys::config_locations(ctx_.tool_env);
  EXPECT_TRUE(tv4::agent::tools::net::allowed_hosts(ctx_).contains("gateway.example.org"));
}

TEST_F(ToolConfigTest, NetworkCheckReadsConfigurationsAsTheReaderDoes) {
  ctx_.config_locations = tv4::agent::tools::sys::config_locations(ctx_.tool_env);
  put(".aider.conf.yml", "openai-api-base: https://relay.example.org/v1\n");
  EXPECT_TRUE(tv4::agent::tools::net::allowed_hosts(ctx_).contains("relay.example.org"));
  // A YAML file with anchors is refused whole, hosts included.
  put(".aider.conf.yml",
      "openai-api-base: &relay https://relay.example.org/v1\nweak-model-api-base: *relay\n");
  EXPECT_FALSE(tv4::agent::tools::net::allowed_hosts(ctx_).contains("relay.example.org"));
}

}  // namespace
