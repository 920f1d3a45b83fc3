#include "own_endpoint/tool_env.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::own_endpoint {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::write_file;

TEST(ToolEnvironment, SandboxModeWordsPickTheSandboxHome) {
  TempDir t;
  ScopedEnv home("HOME", (t / "real").string());
  struct Case {
    std::optional<std::string> mode;
    bool flag;
    bool sandbox;
  };
  const Case cases[] = {
      {std::nullopt, true, false}, {" TRUE ", true, true}, {"yes", true, true},         {"1", true, true},
      {"on", true, false},         {"0", true, false},     {std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(unset)") + (c.flag ? " allowed" : " forbidden"));
    ScopedEnv mode("TV4_SANDBOX_MODE", c.mode);
    const ToolEnv env = tool_environment(t / "sb", c.flag);
    if (c.sandbox) {
      EXPECT_EQ(env.home, t / "sb" / "home");
      ASSERT_EQ(env.vars.size(), 1u);
      EXPECT_EQ(env.vars.at("APPDATA"), (t / "sb" / "appdata").string());
      EXPECT_EQ(app_config_dir(env), t / "sb" / "appdata");
      EXPECT_EQ(codex_home(env), t / "sb" / "home" / ".codex");
    } else {
      EXPECT_EQ(env.home, t / "real");
      EXPECT_EQ(env.vars.at("HOME"), (t / "real").string());
    }
  }
}

TEST(ToolEnvironment, HomeFallsBackToUserProfileThenTheTemporaryDirectory) {
  struct Case {
    std::optional<std::string> home, profile;
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"/h", "/p", "/h"},
      {"   ", "/p", "/p"},
      {"   ", std::nullopt, std::filesystem::temp_directory_path()},
      {std::nullopt, std::nullopt, std::filesystem::temp_directory_path()},
  };
  for (const auto& c : cases) {
    ScopedEnv h("HOME", c.home), p("USERPROFILE", c.profile), m("TV4_SANDBOX_MODE", std::nullopt);
    EXPECT_EQ(process_tool_environment().home, c.expected);
  }
}

TEST(ToolEnvironment, CodexHomeIsTrimmedAndKeptOnlyWhenNotEmpty) {
  ScopedEnv m("TV4_SANDBOX_MODE", std::nullopt);
  {
    ScopedEnv c("CODEX_HOME", "  /opt/codex \t");
    EXPECT_EQ(process_tool_environment().codex_home, "/opt/codex");
  }
  ScopedEnv c("CODEX_HOME", "   ");
  EXPECT_EQ(process_tool_environment().codex_home, std::nullopt);
}

TEST(ToolEnvironment, GatewayPortRules) {
  struct Case {
    std::optional<std::string> gateway, local;
    std::uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 15790}, {std::nullopt, "18000", 18000}, {"17001", "18000", 17001},
      {"+17002", std::nullopt, 17002},     {"0", "18000", 15790},          {"65536", "18000", 15790},
      {" 17003", "18000", 15790},          {"abc", "18000", 15790},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.value_or("-") + " / " + c.local.value_or("-"));
    ScopedEnv g("TV4_GATEWAY_PORT", c.gateway), l("TV4_LOCAL_PORT", c.local);
    EXPECT_EQ(gateway_port(), c.port);
  }
}

TEST(ToolEnvironment, EndpointHostFiltersTheRelayAndTheLocalGateway) {
  ScopedEnv g("TV4_GATEWAY_PORT", "17500"), l("TV4_LOCAL_PORT", std::nullopt);
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://relay.example.com/v1", "relay.example.com"},
      {"  HTTPS://Relay.Example.COM./v1  ", "relay.example.com"},
      {"http://127.0.0.1:15790", std::nullopt},
      {"http://localhost:16000/v1", std::nullopt},  // the engine's port
      {"http://localhost:17500", std::nullopt},     // the environment's port
      {"http://localhost:16001", "localhost"},
      {"http://127.0.0.1:8080", "127.0.0.1"},
      {"http://[::1]:11434", "::1"},
      {"http://localhost", "localhost"},
      {"https://relay.tolvane.com/api", std::nullopt},
      {"https://eu.relay.tolvane.com", std::nullopt},
      {"https://tolvane.com.example.net", "tolvane.com.example.net"},
      {"ftp://files.example.com", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(endpoint_host(c.url, 16000), c.host);
  }
}

TEST(ToolEnvironment, SmallTextReaderCapsDecodesAndStripsOneMark) {
  TempDir t;
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  const std::string big(kSmallTextLimit - 1, 'a');
  const Case cases[] = {
      {"plain", "{\"a\":1}", "{\"a\":1}"},          {"bom", "\xEF\xBB\xBF\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"latin1", "caf\xE9", std::nullopt},          {"just under the cap", big, big},
      {"exactly the cap", big + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t / c.name, c.bytes);
    EXPECT_EQ(read_small_text(t / c.name), c.text);
  }
  EXPECT_EQ(read_small_text(t.path()), std::nullopt);
  EXPECT_EQ(read_small_text(t / "missing"), std::nullopt);
  write_file(t / "c.jsonc", "\xEF\xBB\xBF{ // note\n  a: [1,2,],\n}");
  const auto jsonc = read_jsonc_file(t / "c.jsonc");
  ASSERT_TRUE(jsonc);
  EXPECT_EQ(json::to_nlohmann(*jsonc), nlohmann::json({{"a", {1, 2}}}));
  EXPECT_EQ(read_json_file(t / "c.jsonc"), std::nullopt);
}

TEST(ToolEnvironment, EnvLookupPrefersTheExactNameAndStopsAtABlankValue) {
  ToolEnv env = sandbox_tool_environment("/h");
  env.vars = {{"APPDATA", "  /a  "}, {"Blank", "  "}};
  env.windows_user_env = std::map<std::string, std::string>{{"appdata", "/user"}, {"ONEVAR", "/one"}};
  env.windows_system_env = std::map<std::string, std::string>{{"blank", "/system"}, {"onevar", "/two"}};
  EXPECT_EQ(env_lookup(env, "APPDATA"), "/a");
  EXPECT_EQ(env_lookup(env, "OneVar"), "/one");
  EXPECT_EQ(env_lookup(env, "Blank"), std::nullopt);
  EXPECT_EQ(env_lookup(env, "BLANK"), "/system");
  EXPECT_EQ(env_lookup(env, "missing"), std::nullopt);

  ToolEnv other = sandbox_tool_environment("/h");
  other.os = "linux";
  EXPECT_EQ(app_config_dir(other), "/h/.config");
  other.os = "windows";
  EXPECT_EQ(app_config_dir(other), "/h/AppData/Roaming");
  other.os = "macos";
  EXPECT_EQ(app_config_dir(other), "/h/Library/Application Support");
}

}  // namespace
}  // namespace tv4::own_endpoint
