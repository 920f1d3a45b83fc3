#include "own_endpoint/relay_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tv4::own_endpoint {
namespace {

using own_endpoint::ToolEnv;
using test::TempDir;
using test::write_file;

struct Row {
  std::string name;
  std::string value;
  std::string location;
  std::optional<std::string> provider;
  std::string tool;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.name << "=" << r.value << " @" << r.location << " [" << r.provider.value_or("-") << "] "
            << r.tool;
}

std::vector<Row> rows(const RelaySettings& s) {
  std::vector<Row> out;
  for (const auto& x : s.settings) out.push_back({x.name, x.value, x.location, x.provider, x.tool});
  return out;
}

class Home : public ::testing::Test {
 protected:
  ToolEnv env() const {
    ToolEnv e = own_endpoint::sandbox_tool_environment(t.path());
    e.vars = vars;
    return e;
  }
  TempDir t;
  std::map<std::string, std::string> vars;
};

TEST_F(Home, EnvironmentAndShellDefinitionsInWalkOrder) {
  vars = {{"ANTHROPIC_BASE_URL", "https://env.example.com"}, {"SHELL", "/bin/zsh"}};
  write_file(t / ".zshrc",
             "export ANTHROPIC_BASE_URL=https://rc.example.com\n"
             "export CODEX_HOME= /x\n"
             "export https_proxy=\" http://127.0.0.1:7890 \"\n");
  const RelaySettings s = collect_relay_settings(env());
  EXPECT_THAT(rows(s),
              ::testing::ElementsAre(
                  Row{"ANTHROPIC_BASE_URL", "https://env.example.com", "process-env", {}, "claude-code"},
                  Row{"ANTHROPIC_BASE_URL", "https://rc.example.com", "~/.zshrc", {}, "claude-code"}));
  ASSERT_EQ(s.shell_notes.size(), 1u);
  EXPECT_EQ(s.shell_notes[0], (ShellNote{"shell.export_space", "~/.zshrc", 2}));
  ASSERT_EQ(s.proxy_definitions.size(), 1u);
  EXPECT_EQ(s.proxy_definitions[0].name, "https_proxy");
  EXPECT_EQ(s.proxy_definitions[0].value, "http://127.0.0.1:7890");
}

TEST_F(Home, CodexProvidersNameTheirKeyVariables) {
  write_file(t / ".codex/config.toml",
             "openai_base_url = \"https://o.example.com\"\n"
             "[model_providers.zeta]\nbase_url = \"https://z.example.com\"\nenv_key = \"ZETA_TOKEN\"\n"
             "[model_providers.alpha]\nenv_key = \"ALPHA_SECRET\"\n"
             "[model_providers.oai]\nenv_key = \"OPENAI_API_KEY\"\n"
             "[model_providers.claude]\nenv_key = \"ANTHROPIC_API_KEY\"\n"
             "[model_providers]\nbad = \"not a table\"\n");
  write_file(t / ".bashrc", "export ZETA_TOKEN=zt\nexport ALPHA_SECRET=as\n");
  vars = {{"OPENAI_API_KEY", "ok"}, {"ANTHROPIC_API_KEY", "ak"}, {"SHELL", "/bin/bash"}};
  const RelaySettings s = collect_relay_settings(env());
  EXPECT_EQ(s.providers, (std::vector<CodexProvider>{{"ZETA_TOKEN", "zeta"},
                                                     {"ALPHA_SECRET", "alpha"},
                                                     {"OPENAI_API_KEY", "oai"},
                                                     {"ANTHROPIC_API_KEY", "claude"}}));
  const std::string cfg = "~/.codex/config.toml";
  EXPECT_THAT(rows(s),
              ::testing::ElementsAre(
                  Row{"ANTHROPIC_API_KEY", "ak", "process-env", {}, "claude-code"},
                  Row{"ANTHROPIC_API_KEY", "ak", "process-env", "claude", "codex-cli"},
                  Row{"OPENAI_API_KEY", "ok", "process-env", "oai", "codex-cli"},
                  Row{"ZETA_TOKEN", "zt", "~/.bashrc", "zeta", "codex-cli"},
                  Row{"env_key:ALPHA_SECRET", "as", "~/.bashrc", "alpha", "codex-cli"},
                  Row{"openai_base_url", "https://o.example.com", cfg, {}, "codex-cli"},
                  Row{"model_providers.zeta.base_url", "https://z.example.com", cfg, "zeta", "codex-cli"},
                  Row{"model_providers.zeta.env_key", "ZETA_TOKEN", cfg, "zeta", "codex-cli"},
                  Row{"model_providers.alpha.env_key", "ALPHA_SECRET", cfg, "alpha", "codex-cli"},
                  Row{"model_providers.oai.env_key", "OPENAI_API_KEY", cfg, "oai", "codex-cli"},
                  Row{"model_providers.claude.env_key", "ANTHROPIC_API_KEY", cfg, "claude", "codex-cli"}));
}

TEST_F(Home, ClaudeSettingsAndCodexAuth) {
  write_file(t / ".claude/settings.json",
             R"({"apiKeyHelper":"  ~/bin/key.sh ","env":{"ANTHROPIC_API_KEY":"","ANTHROPIC_AUTH_TOKEN":"tok",
                "anthropic_base_url":"https://lower.example.com","OPENAI_BASE_URL":"https://ignored.example.com",
                "https_proxy":"http://127.0.0.1:1080","NO_PROXY":"  "}})");
  write_file(t / ".codex/config.toml", "this is = = not toml");
  write_file(t / ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-auth"})");
  const RelaySettings s = collect_relay_settings(env());
  const std::string claude = "~/.claude/settings.json";
  EXPECT_THAT(rows(s),
              ::testing::ElementsAre(
                  Row{"apiKeyHelper", "", claude, {}, "claude-code"},
                  Row{"ANTHROPIC_AUTH_TOKEN", "tok", claude, {}, "claude-code"},
                  Row{"auth.json:OPENAI_API_KEY", "sk-auth", "~/.codex/auth.json", {}, "codex-cli"}));
  ASSERT_EQ(s.proxy_definitions.size(), 1u);
  EXPECT_EQ(s.proxy_definitions[0].kind, SourceKind::ClaudeSettings);
  EXPECT_TRUE(s.providers.empty());
}

TEST_F(Home, ApiKeyHelperOfBlanksGivesNothing) {
  write_file(t / ".claude/settings.json", R"({"apiKeyHelper":"   "})");
  EXPECT_TRUE(collect_relay_settings(env()).settings.empty());
}

TEST(RelayNames, SecretAndProxyNames) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case secrets[] = {{"env_key:MY_VAR", true},
                          {"OPENAI_API_KEY", true},
                          {"model_providers.x.env_key", false},
                          {"auth.json:OPENAI_API_KEY", true},
                          {"ZETA_TOKEN", true},
                          {"openai_base_url", false},
                          {"a.key", false}};
  for (const auto& c : secrets) EXPECT_EQ(is_secret_name(c.name), c.secret) << c.name;
  EXPECT_TRUE(is_proxy_var("no_proxy", false));
  EXPECT_FALSE(is_proxy_var("No_Proxy", false));
  EXPECT_TRUE(is_proxy_var("No_Proxy", true));
  EXPECT_EQ(relay_var_name("openai_base_url", true), "OPENAI_BASE_URL");
  EXPECT_EQ(relay_var_name("openai_base_url", false), std::nullopt);
}

}  // namespace
}  // namespace tv4::own_endpoint
