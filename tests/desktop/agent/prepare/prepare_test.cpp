// Preparation of the assistant's tool calls: the registry and switches, the
// file-read consent rule, the network-check host rule, the operation
// catalogue and the card digests.
#include "agent/prepare/prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/confirm/decisions.hpp"
#include "agent/tools/net_hosts.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tv4::agent::contract;
using namespace tv4::agent::prepare;
using namespace tv4::agent::tools;

constexpr ToolSwitches kAllOn{true, true, true};

ToolCall call(std::string name, json input) { return {"c1", std::move(name), std::move(input)}; }

std::string code_of(const PreparedCall& p) {
  if (const auto* r = std::get_if<Rejected>(&p)) return r->error["code"].get<std::string>();
  return std::holds_alternative<Ready>(p) ? "ready" : "card";
}
std::string message_of(const PreparedCall& p) {
  const auto* r = std::get_if<Rejected>(&p);
  return r ? r->error["message"].get<std::string>() : std::string();
}
const PreparedChange& card_of(const PreparedCall& p) { return std::get<NeedsConsent>(p).change; }

class PrepareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    for (const auto* d : {"Documents/sub", ".claude", ".ssh", "Music"}) fs::create_directories(home_ / d);
    for (const auto* f : {"Documents/notes.txt", "Documents/bank-statement.txt", "Documents/sub/notes.txt",
                          ".claude/settings.json", ".claude/api_key.txt", ".ssh/id_rsa"}) {
      tv4::test::write_file(home_ / f, "text\n");
    }
    ASSERT_EQ(::mkfifo((home_ / "Documents/pipe").c_str(), 0600), 0);
    ctx_.switches = kAllOn;
    ctx_.policy.home = home_.string();
    ctx_.policy.personal_folders = {{1, doc("Documents")}, {5, doc("Music")}};
    ctx_.policy.tool_dirs = {{0, doc(".claude")}};
    // A tool's own configuration file that happens to carry a sensitive name.
    ctx_.policy.tool_config_files = {doc(".claude/api_key.txt")};
  }

  std::string doc(const char* rel) const { return (home_ / rel).string(); }

  tv4::test::TempDir dir_;
  fs::path root_;
  fs::path home_;
  ReadCallContext ctx_;
};

TEST_F(PrepareTest, RegistryAndSwitchesComeFirst) {
  EXPECT_EQ(code_of(prepare_call(call("Run_Op", json::object()), ctx_)), "unknown_tool");
  ReadCallContext off = ctx_;
  off.switches = {false, true, true};
  // Switched off wins over bad arguments.
  EXPECT_EQ(code_of(prepare_call(call("read_text_file", {{"path", 5}}), off)), "tool_disabled");
  EXPECT_EQ(message_of(prepare_call(call("read_text_file", {{"path", 5}}), off)),
            "the user has switched this tool off");
  EXPECT_EQ(code_of(prepare_call(call("list_dir", json::object()), ctx_)), "ready");
  ReadCallContext no_command = ctx_;
  no_command.switches = {true, true, false};
  EXPECT_EQ(code_of(prepare_call(call("run_command", json::object()), no_command)), "tool_disabled");
}

TEST_F(PrepareTest, RunCommandIsNeverPreparedAndStartsNothing) {
  const fs::path marker = root_ / "ran";
  const json input = {
      {"command", "touch " + marker.string()}, {"shell", "sh"}, {"timeout_s", 5}, {"reason", "x"}};
  const auto p = prepare_call(call("run_command", input), ctx_);
  EXPECT_EQ(code_of(p), "not_implemented");
  EXPECT_EQ(message_of(p), "this tool is not available in this version");
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(PrepareTest, ReadTextFileConsentCases) {
  struct Case {
    const char* what;
    json input;
    const char* want;  // code, "ready" or "card"
    std::optional<std::string> grant;
  };
  const std::string docs = doc("Documents");
  const std::vector<Case> cases = {
      {"protected location", {{"path", doc(".ssh/id_rsa")}}, "protected_path", {}},
      {"open tool configuration", {{"path", doc(".claude/settings.json")}}, "ready", {}},
      {"sensitive name in an open area", {{"path", doc(".claude/api_key.txt")}}, "card", std::nullopt},
      {"personal sensitive file", {{"path", doc("Documents/bank-statement.txt")}}, "card", std::nullopt},
      {"personal file", {{"path", doc("Documents/notes.txt")}}, "card", docs},
      {"folder", {{"path", docs}}, "not_a_file", {}},
      {"pipe", {{"path", doc("Documents/pipe")}}, "not_a_file", {}},
      {"missing", {{"path", doc("Documents/none.txt")}}, "not_found", {}},
      {"NUL in the text",
       {{"path", doc("Documents/notes.txt") + std::string(1, '\0') + ".x"}},
       "not_found",
       {}},
      {"relative", {{"path", "notes.txt"}}, "not_absolute", {}},
      {"no path", json::object(), "bad_args", {}},
      {"max_lines null is the default",
       {{"path", doc(".claude/settings.json")}, {"max_lines", nullptr}},
       "ready",
       {}},
  };
  for (const auto& c : cases) {
    const auto p = prepare_call(call("read_text_file", c.input), ctx_);
    ASSERT_EQ(code_of(p), c.want) << c.what << ": " << message_of(p);
    if (std::string_view(c.want) == "card") {
      const auto& card = card_of(p);
      EXPECT_EQ(card.tool, "read_text_file");
      EXPECT_EQ(card.details["kind"], "files");
      EXPECT_EQ(card.details["paths"], json::array({card.target}));
      EXPECT_EQ(card.details["grant_folder"], c.grant ? json(*c.grant) : json(nullptr)) << c.what;
      EXPECT_TRUE(card.reversible);
      EXPECT_TRUE(std::holds_alternative<std::monostate>(card.executable));
    }
  }
  // Once the folder is granted the same call runs; a subfolder still asks.
  ReadCallContext granted = ctx_;
  granted.granted_folders.insert(docs);
  EXPECT_EQ(code_of(prepare_call(call("read_text_file", {{"path", doc("Documents/notes.txt")}}), granted)),
            "ready");
  EXPECT_EQ(
      code_of(prepare_call(call("read_text_file", {{"path", doc("Documents/sub/notes.txt")}}), granted)),
      "card");
  EXPECT_EQ(
      code_of(prepare_call(call("read_text_file", {{"path", doc("Documents/bank-statement.txt")}}), granted)),
      "card");
}

TEST_F(PrepareTest, LineArguments) {
  const std::string p = doc(".claude/settings.json");
  EXPECT_EQ(message_of(prepare_call(call("read_text_file", {{"path", p}, {"start_line", 0}}), ctx_)),
            "start_line: an integer from 1 to 18446744073709551615");
  EXPECT_EQ(message_of(prepare_call(call("read_text_file", {{"path", p}, {"start_line", 2.5}}), ctx_)),
            "start_line: an integer from 1 to 18446744073709551615");
  EXPECT_EQ(message_of(prepare_call(call("read_text_file", {{"path", p}, {"max_lines", 201}}), ctx_)),
            "max_lines: an integer from 1 to 200");
  auto read = check_file_tool_args({{"path", p}, {"start_line", 40}}, ctx_);
  ASSERT_TRUE(std::holds_alternative<PreparedRead>(read));
  EXPECT_EQ(std::get<PreparedRead>(read).start_line, 40u);
  EXPECT_EQ(std::get<PreparedRead>(read).max_lines, 200u);
}

TEST(SensitiveNames, WordsAndKeyAsAWord) {
  for (const char* name : {"api_key.txt", "key", "my-key", "MyPassword.TXT", "密码.txt", "wallet.dat",
                           "vault.kdbx", "身份证.jpg", "clé-key"}) {
    EXPECT_TRUE(is_sensitive_file_name(name)) << name;
  }
  for (const char* name : {"keys.json", "monkey.cfg", "notes.txt", "keyboard.md", ""}) {
    EXPECT_FALSE(is_sensitive_file_name(name)) << name;
  }
}

TEST_F(PrepareTest, NetCheckPortsAndHosts) {
  const fs::path config = home_ / ".codex/config.toml";
  fs::create_directories(config.parent_path());
  tv4::test::write_file(config, "[model_providers.relay]\nbase_url = \"https://relay.example.org/v1\"\n");
  ctx_.config_locations = [config](std::string_view app) {
    return app == "codex-cli" ? std::vector<fs::path>{config} : std::vector<fs::path>{};
  };
  ctx_.tool_env.vars["ANTHROPIC_BASE_URL"] = "https://ada:pw@relay.example.net/anthropic";
  ctx_.tool_env.vars["UNRELATED_URL"] = "https://other.example.com";
  struct Case {
    json input;
    const char* want;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{{"host", "unknown.example.com"}, {"port", 8080}}, "bad_args", "port: 443, 80 or 8443"},
      {{{"host", "unknown.example.com"}, {"port", "443"}}, "bad_args", "port: 443, 80 or 8443"},
      {{{"port", 443}}, "bad_args", "host: a host name is required"},
      {{{"host", "https://x.example.com/"}}, "bad_args", ""},
      {{{"host", "API.Anthropic.com"}}, "ready", ""},
      {{{"host", "relay.example.net"}, {"port", 8443}}, "ready", ""},
      {{{"host", "relay.example.org"}}, "ready", ""},
      {{{"host", "other.example.com"}}, "card", ""},
      {{{"host", "unknown.example.com"}, {"port", nullptr}}, "card", ""},
  };
  for (const auto& c : cases) {
    const auto p = prepare_call(call("net_check", c.input), ctx_);
    ASSERT_EQ(code_of(p), c.want) << c.input.dump() << " " << message_of(p);
    if (*c.message) {
      EXPECT_EQ(message_of(p), c.message);
    }
  }
  const auto p = prepare_call(call("net_check", {{"host", "unknown.example.com"}}), ctx_);
  const auto& card = card_of(p);
  EXPECT_EQ(card.target, "unknown.example.com");
  EXPECT_EQ(card.details, (json{{"kind", "net_host"}, {"host", "unknown.example.com"}, {"port", 443}}));
  EXPECT_EQ(card.digest_input.post_sha256_or_command, "unknown.example.com:443");
  EXPECT_TRUE(message_of(prepare_call(call("net_check", {{"host", "https://x.example.com/"}}), ctx_))
                  .starts_with("host: "));
}

TEST_F(PrepareTest, RunOpCatalogue) {
  const std::string M1 = R"(params.app_id: the app to install, for example "claude-code")";
  const std::string M2 = R"(params.action: "list" or "install")";
  const std::string M3 = R"(params.server: the MCP server to install, for example "context7")";
  const std::string M4 = R"(params.server: only with "action": "install"; listing takes no server)";
  const std::string M5 = R"(params.tool_id: the tool, for example "claude-code", or "all")";
  const std::string M6 = R"(params.mode: "upgrade_and_optimize", "optimize_only" or "upgrade_only")";
  const std::string M7 = "params.days: a whole number of days from 7 to 90";
  const std::string M8 = "params.preset_id: a preset id, or leave it out to only sync";
  const std::string M9 = R"(params.action: "sync_all" or "import_legacy")";
  struct Case {
    json input;
    std::string want;  // a message, "unsupported_op" or "card"
  };
  auto op = [](const char* id, json params) {
    return json{{"op_id", id}, {"params", std::move(params)}, {"reason", "r"}};
  };
  const std::vector<Case> cases = {
      {json{{"params", json::object()}}, "unsupported_op"},
      {op("connect_claude_desktop", json::object()), "unsupported_op"},
      {json{{"op_id", "clean_pc_cache"}, {"params", json::array()}},
       "params: an object of the operation's parameters, {} for none"},
      {op("install_ai_app", json::object()), M1},
      {op("install_ai_app", {{"app_id", "  "}}), M1},
      {op("install_ai_app", {{"app_id", "x"}, {"extra", 1}}),
       "params.extra: not a parameter of install_ai_app, which takes: app_id"},
      {op("install_ai_app", {{"app_id", "claude-code"}}), "card"},
      {op("heal_network_proxy", {{"force", true}}),
       "params.force: not a parameter of heal_network_proxy, which takes: none"},
      {op("manage_mcp_servers", json::object()), M2},
      {op("manage_mcp_servers", {{"action", "List"}}), M2},
      {op("manage_mcp_servers", {{"action", "install"}}), M3},
      {op("manage_mcp_servers", {{"action", "list"}, {"server", "x"}}), M4},
      {op("manage_mcp_servers", {{"action", "list"}, {"server", "x"}, {"zzz", 1}}),
       "params.zzz: not a parameter of manage_mcp_servers, which takes: action, server"},
      {op("upgrade_optimize_tool", {{"mode", "optimize_only"}}), M5},
      {op("upgrade_optimize_tool", {{"tool_id", "all"}}), M6},
      {op("scan_ai_usage_report", json::object()), "card"},
      {op("scan_ai_usage_report", {{"days", 6}}), M7},
      {op("scan_ai_usage_report", {{"days", 7.5}}), M7},
      {op("scan_ai_usage_report", {{"days", nullptr}}), M7},
      {op("scan_ai_usage_report", {{"days", 90}}), "card"},
      {op("configure_ai_app", {{"preset_id", ""}}), M8},
      {op("configure_ai_app", json::object()), "card"},
      {op("switch_provider_profile", json::object()), M9},
      {op("switch_provider_profile", {{"action", "sync_all"}}), "card"},
  };
  for (const auto& c : cases) {
    const auto p = prepare_call(call("run_op", c.input), ctx_);
    const std::string got = code_of(p) == "bad_args" ? message_of(p) : code_of(p);
    EXPECT_EQ(got, c.want) << c.input.dump();
  }
  struct CardCase {
    json params;
    const char* op_id;
    bool reversible;
    bool downloads;
  };
  const std::vector<CardCase> cards = {
      {{{"tool_id", "all"}, {"mode", "optimize_only"}}, "upgrade_optimize_tool", true, false},
      {{{"tool_id", "all"}, {"mode", "upgrade_only"}}, "upgrade_optimize_tool", false, true},
      {{{"app_id", "claude-code"}}, "install_ai_app", false, true},
      {{{"action", "install"}, {"server", "context7"}}, "manage_mcp_servers", true, true},
      {{{"action", "list"}}, "manage_mcp_servers", false, false},
      {json::object(), "heal_network_proxy", true, false},
      {{{"preset_id", "p1"}}, "configure_ai_app", true, false},
      {{{"action", "import_legacy"}}, "switch_provider_profile", true, false},
  };
  for (const auto& c : cards) {
    const auto p = prepare_call(call("run_op", op(c.op_id, c.params)), ctx_);
    ASSERT_EQ(code_of(p), "card") << c.op_id << " " << message_of(p);
    const auto& card = card_of(p);
    EXPECT_EQ(card.reversible, c.reversible) << c.op_id;
    EXPECT_EQ(card.warnings, c.downloads ? std::vector<std::string>{"downloads"} : std::vector<std::string>{})
        << c.op_id;
    EXPECT_EQ(card.target, c.op_id);
    EXPECT_EQ(std::get<PcOperation>(card.executable).params, c.params);
  }
  const auto p = prepare_call(call("run_op", op("install_ai_app", {{"app_id", "claude-code"}})), ctx_);
  EXPECT_EQ(card_of(p).digest_input.post_sha256_or_command, R"(["install_ai_app",{"app_id":"claude-code"}])");
}

TEST_F(PrepareTest, CardDigestsAreStableAndFollowTheFile) {
  const auto input = json{{"path", doc("Documents/notes.txt")}};
  const auto first = card_digest(card_of(prepare_call(call("read_text_file", input), ctx_)));
  const auto second = card_digest(card_of(prepare_call(call("read_text_file", input), ctx_)));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first.size(), 64u);
  tv4::test::write_file(home_ / "Documents/notes.txt", "text\nmore text\n");
  const auto changed = card_digest(card_of(prepare_call(call("read_text_file", input), ctx_)));
  EXPECT_NE(first, changed);
  const auto op_input = json{{"op_id", "clean_pc_cache"}, {"params", json::object()}};
  EXPECT_EQ(card_digest(card_of(prepare_call(call("run_op", op_input), ctx_))),
            card_digest(card_of(prepare_call(call("run_op", op_input), ctx_))));
}

TEST(NetHosts, HostNameAndUrlRules) {
  EXPECT_EQ(tv4::agent::tools::net::check_host_name("Example.COM"), "example.com");
  for (const char* bad :
       {"", "example.com.", "a..b", "-a.com", "a_b.com", "a.com/x", "a.com:443", "ex ample.com"}) {
    EXPECT_FALSE(tv4::agent::tools::net::check_host_name(bad)) << bad;
  }
  std::set<std::string> hosts;
  EXPECT_TRUE(tv4::agent::tools::net::add_url_host(hosts, "https://u:p@Relay.Example.net:8443/v1?x=1"));
  EXPECT_FALSE(tv4::agent::tools::net::add_url_host(hosts, "ftp://files.example.net"));
  EXPECT_EQ(hosts, std::set<std::string>{"relay.example.net"});
  EXPECT_TRUE(tv4::agent::tools::net::is_endpoint_key("OPENAI_BASE_URL"));
  EXPECT_FALSE(tv4::agent::tools::net::is_endpoint_key("HOME"));
}

}  // namespace
