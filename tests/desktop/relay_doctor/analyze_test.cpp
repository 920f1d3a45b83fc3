#include "relay_doctor/analyze.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tv4::relay_doctor {
namespace {

using analyze::credential_rules;
using analyze::format_rules;

profile::ProviderProfile preset() {
  profile::ProviderProfile p;
  p.id = "varnel";
  p.name = "Varnel";
  p.anthropic_base = "https://api.varnel.example/api";
  p.openai_base = "https://api.varnel.example/openai";
  p.alt_bases = {"https://hk.varnel.example/api", "https://hk.varnel.example/openai"};
  p.key_prefix = "sk-vrn-";
  return p;
}

own_endpoint::RelaySetting cc(std::string name, std::string value, std::string location = "process-env",
                              own_endpoint::SourceKind kind = own_endpoint::SourceKind::ProcessEnv,
                              bool dynamic = false) {
  return {std::move(name), std::move(value), std::move(location), std::nullopt, "claude-code", dynamic, kind};
}

own_endpoint::RelaySetting cx(std::string name, std::string value,
                              std::optional<std::string> provider = std::nullopt,
                              own_endpoint::SourceKind kind = own_endpoint::SourceKind::CodexConfig,
                              std::string location = "~/.codex/config.toml") {
  return {
      std::move(name), std::move(value), std::move(location), std::move(provider), "codex-cli", false, kind};
}

// code -> params of every finding, in emission order.
std::vector<std::pair<std::string, std::map<std::string, std::string>>> codes(
    const std::vector<Finding>& fs) {
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> out;
  for (const auto& f : fs) out.emplace_back(f.code, f.params);
  return out;
}

std::vector<Finding> run_credentials(const std::vector<own_endpoint::RelaySetting>& settings,
                                     const own_endpoint::ToolEnv& env = {}) {
  std::vector<Finding> out;
  const auto relevant = analyze::relevant_settings(settings, preset());
  for (auto tool : analyze::kTools) credential_rules(tool, relevant, preset(), env, out);
  return out;
}

using Params = std::map<std::string, std::string>;
using Expected = std::vector<std::pair<std::string, Params>>;

TEST(RelayRules, Credentials) {
  const std::string base = "https://api.varnel.example/api";
  const std::string k1 = "sk-vrn-1111111111";
  const std::string k2 = "sk-vrn-2222222222";
  struct Case {
    const char* name;
    std::vector<own_endpoint::RelaySetting> settings;
    Expected expected;
  };
  const Case cases[] = {
      {"token and a different api key",
       {cc("ANTHROPIC_BASE_URL", base),
        cc("ANTHROPIC_AUTH_TOKEN", k1, "~/.zshrc", own_endpoint::SourceKind::ShellRc),
        cc("ANTHROPIC_API_KEY", k2)},
       {{"cred.multiple_keys", {{"keys", "sk-…1111 @ ~/.zshrc; sk-…2222 @ process-env"}}},
        {"cred.token_and_api_key", {{"token", "sk-…1111"}, {"api_key", "sk-…2222"}}}}},
      {"equal token and api key",
       {cc("ANTHROPIC_BASE_URL", base),
        cc("ANTHROPIC_AUTH_TOKEN", k1, "~/.zshrc", own_endpoint::SourceKind::ShellRc),
        cc("ANTHROPIC_API_KEY", k1)},
       {}},
      {"same key in two files",
       {cc("ANTHROPIC_BASE_URL", base),
        cc("ANTHROPIC_API_KEY", k1, "~/.zshrc", own_endpoint::SourceKind::ShellRc),
        cc("ANTHROPIC_API_KEY", k1, "~/.bashrc", own_endpoint::SourceKind::ShellRc)},
       {}},
      {"dynamic key counts as a key but is not compared",
       {cc("ANTHROPIC_BASE_URL", base),
        cc("ANTHROPIC_API_KEY", "$(pass show relay)", "~/.zshrc", own_endpoint::SourceKind::ShellRc, true),
        cc("ANTHROPIC_AUTH_TOKEN", k1)},
       {{"cred.dynamic_value", {{"var", "ANTHROPIC_API_KEY"}, {"location", "~/.zshrc"}}}}},
      {"no key", {cc("ANTHROPIC_BASE_URL", base)}, {{"cred.no_key", {}}}},
      {"api key helper",
       {cc("ANTHROPIC_BASE_URL", base),
        cc("apiKeyHelper", "", "~/.claude/settings.json", own_endpoint::SourceKind::ClaudeSettings)},
       {{"cred.api_key_helper", {{"location", "~/.claude/settings.json"}}}}},
      {"wrong prefix; a leading blank is allowed",
       {cc("ANTHROPIC_BASE_URL", base), cc("ANTHROPIC_API_KEY", "sk-ant-999999999999"),
        cc("ANTHROPIC_AUTH_TOKEN", "  " + k1, "~/.zshrc", own_endpoint::SourceKind::ShellRc)},
       {{"cred.multiple_keys", {{"keys", "  s…1111 @ ~/.zshrc; sk-…9999 @ process-env"}}},
        {"cred.token_and_api_key", {{"token", "  s…1111"}, {"api_key", "sk-…9999"}}},
        {"cred.key_prefix_mismatch", {{"key", "sk-…9999"}, {"location", "process-env"}}}}},
      {"relay key without base",
       {cc("ANTHROPIC_API_KEY", k1)},
       {{"cred.key_without_relay_base",
         {{"key", "sk-…1111"}, {"var", "ANTHROPIC_API_KEY"}, {"location", "process-env"}, {"base", base}}}}},
      {"relay key with the official base",
       {cc("ANTHROPIC_API_KEY", k1), cc("ANTHROPIC_BASE_URL", "https://API.anthropic.com.")},
       {{"cred.key_without_relay_base",
         {{"key", "sk-…1111"}, {"var", "ANTHROPIC_API_KEY"}, {"location", "process-env"}, {"base", base}}}}},
      {"relay key on another relay",
       {cc("ANTHROPIC_API_KEY", k1), cc("ANTHROPIC_BASE_URL", "https://other.example/api?t=1")},
       {{"cred.key_without_relay_base",
         {{"key", "sk-…1111"},
          {"var", "ANTHROPIC_API_KEY"},
          {"location", "process-env"},
          {"base", base},
          {"current", "https://other.example/api?…"}}}}},
      {"codex env_key names an unset variable",
       {cx("model_providers.vrn.base_url", "https://api.varnel.example/openai", "vrn"),
        cx("model_providers.vrn.env_key", "VARNEL_KEY", "vrn")},
       {{"cred.no_key", {{"var", "VARNEL_KEY"}, {"location", "~/.codex/config.toml"}}}}},
      {"codex env_key that is not a variable name",
       {cx("model_providers.vrn.base_url", "https://api.varnel.example/openai", "vrn"),
        cx("model_providers.vrn.env_key", "my key", "vrn")},
       {{"cred.no_key", {{"var", "•••"}, {"location", "~/.codex/config.toml"}}}}},
      {"codex provider key set",
       {cx("model_providers.vrn.base_url", "https://api.varnel.example/openai", "vrn"),
        cx("model_providers.vrn.env_key", "VARNEL_KEY", "vrn"),
        cx("env_key:VARNEL_KEY", k1, "vrn", own_endpoint::SourceKind::ProcessEnv, "process-env")},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codes(run_credentials(c.settings)), c.expected);
  }
}

TEST(RelayRules, SavedWindowsValueDiffers) {
  own_endpoint::ToolEnv env;
  env.os = "windows";
  env.vars = {{"anthropic_api_key", "sk-vrn-1111111111"}};
  env.windows_user_env = std::map<std::string, std::string>{{"ANTHROPIC_API_KEY", "sk-vrn-2222222222"}};
  const auto got = run_credentials({cc("ANTHROPIC_BASE_URL", "https://api.varnel.example/api",
                                       "windows-user-env", own_endpoint::SourceKind::WindowsUserEnv),
                                    cc("ANTHROPIC_API_KEY", "sk-vrn-1111111111")},
                                   env);
  EXPECT_EQ(codes(got),
            (Expected{{"cred.saved_differs_from_running",
                       {{"var", "ANTHROPIC_API_KEY"}, {"saved", "sk-…2222"}, {"running", "sk-…1111"}}}}));
}

TEST(RelayRules, Format) {
  struct Case {
    const char* name;
    own_endpoint::RelaySetting setting;
    Expected expected;
  };
  const Case cases[] = {
      {"zero-width space at 8",
       cc("ANTHROPIC_BASE_URL",
          "https://\xe2\x80\x8b"
          "api.varnel.example/api"),
       {{"fmt.non_ascii",
         {{"var", "ANTHROPIC_BASE_URL"}, {"location", "process-env"}, {"index", "8"}, {"code", "8203"}}},
        // The strict parser refuses the hidden character: not a usable URL either.
        {"fmt.base_not_in_profile",
         {{"value",
           "https://\xe2\x80\x8b"
           "api.varnel.example/…"},
          {"location", "process-env"}}}}},
      {"trailing blank",
       cc("ANTHROPIC_API_KEY", "sk-vrn-1234567 "),
       {{"fmt.non_ascii",
         {{"var", "ANTHROPIC_API_KEY"}, {"location", "process-env"}, {"index", "14"}, {"code", "32"}}}}},
      {"v1 suffix",
       cc("ANTHROPIC_BASE_URL", "https://api.varnel.example/api/V1/"),
       {{"fmt.anthropic_base_has_v1",
         {{"value", "https://api.varnel.example/api/V1/"}, {"location", "process-env"}}}}},
      {"http on localhost",
       cc("ANTHROPIC_BASE_URL", "http://localhost:8080/api"),
       {{"fmt.base_not_in_profile", {{"value", "http://localhost:8080/api"}, {"location", "process-env"}}}}},
      {"http on 127.0.0.1",
       cc("ANTHROPIC_BASE_URL", "http://127.0.0.1/api"),
       {{"fmt.base_not_in_profile", {{"value", "http://127.0.0.1/api"}, {"location", "process-env"}}}}},
      {"http on a public host",
       cc("ANTHROPIC_BASE_URL", "http://api.varnel.example/api"),
       {{"fmt.not_https", {{"value", "http://api.varnel.example/api"}, {"location", "process-env"}}}}},
      {"not a url",
       cc("ANTHROPIC_BASE_URL", "api.varnel.example"),
       {{"fmt.base_not_in_profile", {{"value", "api…mple"}, {"location", "process-env"}}}}},
      {"wrong protocol for claude",
       cc("ANTHROPIC_BASE_URL", "https://hk.varnel.example/openai/"),
       {{"fmt.base_wrong_protocol",
         {{"value", "https://hk.varnel.example/openai/"},
          {"location", "process-env"},
          {"expected", "https://api.varnel.example/api"}}}}},
      {"wrong protocol for codex",
       cx("openai_base_url", "https://api.varnel.example/api/v1"),
       {{"fmt.base_wrong_protocol",
         {{"value", "https://api.varnel.example/api/v1"},
          {"location", "~/.codex/config.toml"},
          {"expected", "https://api.varnel.example/openai"}}}}},
      {"right protocol", cx("openai_base_url", "https://api.varnel.example/openai"), {}},
      {"dynamic is skipped",
       cc("ANTHROPIC_BASE_URL", "$(relay url) ", "~/.zshrc", own_endpoint::SourceKind::ShellRc, true),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Finding> out;
    format_rules({c.setting}, {true}, preset(), out);
    EXPECT_EQ(codes(out), c.expected);
  }

  // Bases that differ only by /v1 never count as the other API.
  auto same = preset();
  same.openai_base = "https://api.varnel.example/api/v1";
  std::vector<Finding> out;
  format_rules({cc("ANTHROPIC_BASE_URL", "https://api.varnel.example/api/v1")}, {true}, same, out);
  for (const auto& f : out) EXPECT_NE(f.code, "fmt.base_wrong_protocol");
}

TEST(RelayRules, ProxyState) {
  struct Case {
    const char* name;
    std::vector<own_endpoint::ProxyDefinition> defs;
    LocalProxyState state;
    std::string os;
    std::vector<own_endpoint::RelaySetting> settings;
    Expected expected;
  };
  auto def = [](std::string name, std::string value) {
    return own_endpoint::ProxyDefinition{std::move(name), std::move(value), "process-env", false,
                                         own_endpoint::SourceKind::ProcessEnv};
  };
  const std::string hosts = "api.varnel.example, hk.varnel.example";
  const Case cases[] = {
      {"proxy without NO_PROXY",
       {def("HTTPS_PROXY", "http://127.0.0.1:7890")},
       {},
       "linux",
       {},
       {{"proxy.env_set", {{"vars", "HTTPS_PROXY"}}}, {"proxy.no_proxy_missing", {{"hosts", hosts}}}}},
      {"NO_PROXY with a leading dot covers all",
       {def("HTTPS_PROXY", "http://p:1"), def("NO_PROXY", "localhost, .varnel.example")},
       {},
       "linux",
       {},
       {{"proxy.env_set", {{"vars", "HTTPS_PROXY"}}}}},
      {"NO_PROXY with *. and a port",
       {def("https_proxy", "http://p:1"), def("no_proxy", "*.api.varnel.example:443")},
       {},
       "linux",
       {},
       {{"proxy.env_set", {{"vars", "https_proxy"}}},
        {"proxy.no_proxy_missing", {{"hosts", "hk.varnel.example"}}}}},
      {"NO_PROXY star",
       {def("HTTP_PROXY", "http://p:1"), def("HTTP_PROXY", "http://q:1"), def("NO_PROXY", "*")},
       {},
       "linux",
       {},
       {{"proxy.env_set", {{"vars", "HTTP_PROXY"}}}}},
      {"ports in table order and TUN adapters",
       {},
       {{"lo", "utun3", "utun4-sing", "Meta", "wlan0", "tun0"}, {1080, 7890}},
       "macos",
       {},
       {{"proxy.local_port_open", {{"ports", "7890, 1080"}}},
        {"proxy.tun_adapter", {{"adapters", "utun4-sing, Meta, tun0"}}}}},
      {"utun digits count on linux",
       {},
       {{"utun3"}, {}},
       "linux",
       {},
       {{"proxy.tun_adapter", {{"adapters", "utun3"}}}}},
      {"socks5h in upper case for claude",
       {def("HTTPS_PROXY", "SOCKS5H://127.0.0.1:1080"), def("NO_PROXY", ".varnel.example")},
       {},
       "linux",
       {cc("ANTHROPIC_BASE_URL", "https://api.varnel.example/api")},
       {{"proxy.env_set", {{"vars", "HTTPS_PROXY"}}},
        {"proxy.socks_unsupported",
         {{"var", "HTTPS_PROXY"}, {"location", "process-env"}, {"proxy", "SOCKS5H://127.0.0.1:1080"}}}}},
      {"socks5 with credentials",
       {def("https_proxy", "socks5://me:pw@127.0.0.1:1080"), def("NO_PROXY", "*")},
       {},
       "linux",
       {cc("ANTHROPIC_BASE_URL", "https://api.varnel.example/api")},
       {{"proxy.env_set", {{"vars", "https_proxy"}}},
        {"proxy.socks_unsupported",
         {{"var", "https_proxy"}, {"location", "process-env"}, {"proxy", "socks5://***@127.0.0.1:1080"}}}}},
      {"socks for a base off the relay",
       {def("HTTPS_PROXY", "socks5://127.0.0.1:1080"), def("NO_PROXY", "*")},
       {},
       "linux",
       {cc("ANTHROPIC_BASE_URL", "https://other.example/api")},
       {{"proxy.env_set", {{"vars", "HTTPS_PROXY"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    own_endpoint::ToolEnv env;
    env.os = c.os;
    std::vector<Finding> out;
    analyze::proxy_state_rules(c.defs, c.state, env, preset(), c.settings, out);
    EXPECT_EQ(codes(out), c.expected);
  }
}

TEST(RelayRules, NoProxyCoverage) {
  struct Case {
    const char* no_proxy;
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {".varnel.example", "api.varnel.example", true},
      {".varnel.example", "varnel.example", true},
      {"*.varnel.example:443", "varnel.example", true},
      {"*.varnel.example:443", "a.b.varnel.example", true},
      {".varnel.example", "varnel.example.net", false},
      {"varnel.example", "xvarnel.example", false},
      {"*", "anything.test", true},
      {" , ,API.Varnel.Example. ", "api.varnel.example.", true},
      {"", "api.varnel.example", false},
      {"[::1]:80", "api.varnel.example", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy::no_proxy_covers(c.no_proxy, c.host), c.covered) << c.no_proxy << " / " << c.host;
}

TEST(RelayRules, Codex) {
  test::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir.path() / ".codex");
    std::ofstream(dir.path() / ".codex" / name) << text;
  };
  own_endpoint::ToolEnv env;
  env.home = dir.path();
  env.vars["HOME"] = dir.path().string();
  auto run = [&](const std::vector<own_endpoint::RelaySetting>& settings) {
    std::vector<Finding> out;
    analyze::codex_rules(env, settings, preset(), out);
    return codes(out);
  };
  EXPECT_EQ(run({}), Expected{});

  write("config.toml", "model_catalog_url = \"https://x.example\"\nmodel_catalog_json = \"a.json\"\n");
  write("models_cache.json", R"({"client_version":"0.46.0"})");
  const auto got = run({cx("OPENAI_BASE_URL", "https://api.varnel.example/openai", std::nullopt,
                           own_endpoint::SourceKind::ProcessEnv, "process-env"),
                        cx("OPENAI_BASE_URL", "https://api.varnel.example/openai", std::nullopt,
                           own_endpoint::SourceKind::ProcessEnv, "process-env")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, Params>{"codex.catalog_override",
                                                    {{"key", "model_catalog_json, model_catalog_url"}}}));
  EXPECT_EQ(got[1].first, "codex.models_cache_present");
  EXPECT_EQ(got[1].second.at("client_version"), "0.46.0");
  EXPECT_EQ(got[1].second.at("age_minutes"), "0");
  EXPECT_EQ(got[2], (std::pair<std::string, Params>{
                        "codex.base_env_ignored",
                        {{"var", "OPENAI_BASE_URL"}, {"location", "process-env"}, {"configured", "false"}}}));

  write("config.toml", "not toml [");
  write("models_cache.json", R"({"client_version":"bad version!"})");
  const auto second = run({cx("openai_base_url", "https://api.varnel.example/openai"),
                           cx("OPENAI_BASE_URL", "https://hk.varnel.example/openai", std::nullopt,
                              own_endpoint::SourceKind::ShellRc, "~/.zshrc")});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].first, "codex.models_cache_present");
  EXPECT_FALSE(second[0].second.contains("client_version"));
  EXPECT_EQ(second[1].second.at("configured"), "true");
}

}  // namespace
}  // namespace tv4::relay_doctor
