/*
 * Checks how tools are audited: the row worked out from their configuration files, the comparison
 * of versions, the lookup of the latest release and the complete report. Row tests put files into
 * a FakeMachine home and call audit_row directly. Report tests add small fake programs, point the
 * registries at a local server and run audit_tools from end to end. The endpoint settings and the
 * opencode package probe are process-wide state, so a test that changes them has to put them back
 * before the next one runs.
 */
#include "tool_optimizer/audit.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "desktop/tool_optimizer/fixture.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "support/block_on.hpp"
#include "support/fake_http_server.hpp"
#include "tool_optimizer/detect.hpp"

namespace tv4::tool_optimizer {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::FakeMachine;

// Accepts connections into its backlog and never answers.
struct SilentServer {
  int fd = -1;
  std::uint16_t port = 0;
  // Port 0 lets the system choose a free port, and getsockname then reads back which one it was.
  // Without an accept call the kernel still completes the handshakes, so a client connects
  // normally and then waits for its answer until its own time limit.
  SilentServer() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// Points the registry, its mirror and PyPI somewhere for one test.
struct Registries {
  // This initializer runs before the constructor body, so it keeps the settings as they were
  // before the change. Declare the object after the server it points to; the settings are then
  // restored before that server goes away.
  endpoints::EndpointSettings saved = endpoints::endpoint_settings();
  Registries(const std::string& npm, const std::string& mirror, const std::string& pypi) {
    auto s = saved;
    s.public_npm_registry = npm;
    s.cn_npm_registry = mirror;
    s.pypi_base = pypi;
    endpoints::set_endpoint_settings(s);
  }
  ~Registries() { endpoints::set_endpoint_settings(saved); }
};

// Cuts out the second word of the request line. In "GET /npm/x HTTP/1.1" the spaces are at 3 and
// 10, so the six characters from 4 on, "/npm/x", are returned.
std::string request_target(const std::string& head) {
  const auto sp = head.find(' ');
  return head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
}

// Returns a reference into the report, which has to outlive its use. An unknown id throws, so the
// test fails there instead of reading a wrong row.
const ToolOptimizationAudit& row_of(const ToolAuditReport& r, std::string_view id) {
  for (const auto& t : r.tools) {
    if (t.tool_id == id) return t;
  }
  throw std::runtime_error("no row");
}

// Joins key and current value, so one comparison checks the number of findings, their order and
// their contents.
std::vector<std::string> diff_keys(const ToolOptimizationAudit& a) {
  std::vector<std::string> keys;
  for (const auto& d : a.diffs) keys.push_back(d.key + "=" + d.current_value);
  return keys;
}

TEST(AuditRows, EachToolsChecks) {
  struct Case {
    const char* name;
    const char* tool;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> diffs;  // key=current
    std::string badge;
    // Left empty where the case makes no statement about the headline; the loop then skips that
    // check.
    std::string headline = "";
  };
  // Values near a limit show where a finding starts: a compression threshold of 0.8 passes and
  // 0.79 is reported. Codex settings count at the root of the TOML, so a window under [profiles.x]
  // is still a finding, while 1_000_000 reads as a plain number. Settings that users turned off on
  // purpose, such as the 1M context or auto-compaction, give no finding and get a badge of their
  // own. A file with invalid bytes is treated as empty, so the defaults are reported.
  const std::vector<Case> cases = {
      {"claude footprint only",
       "claude-code",
       {{".claude.json", "{}"}},
       {"autoCompactWindow=400,000 (default cap)"},
       "Throttled · 400K Cap",
       "Unlock Full 1M Context (bypass 400K auto-compact cap)"},
      {"claude env override only",
       "claude-code",
       {{".claude/settings.json",
         "{\"autoCompactWindow\": 1000000, \"env\": {\"CLAUDE_CODE_AUTO_COMPACT_WINDOW\": \"1000000\"}}"}},
       {"env.CLAUDE_CODE_AUTO_COMPACT_WINDOW=\"1000000\" (Tolvane)"},
       "Needs Repair · Env Override"},
      {"claude 1M off hides the effort item",
       "claude-code",
       {{".claude/settings.json",
         "{\"env\": {\"CLAUDE_CODE_DISABLE_1M_CONTEXT\": \"yes\", \"CLAUDE_CODE_EFFORT_LEVEL\": \"high\"}}"}},
       {},
       "✓ 200K · set in settings.json",
       "1M is off in settings.json (CLAUDE_CODE_DISABLE_1M_CONTEXT)"},
      {"claude unreadable file counts as empty",
       "claude-code",
       {{".claude/settings.json", "{\xff}"}},
       {"autoCompactWindow=400,000 (default cap)"},
       "Throttled · 400K Cap"},
      {"codex profile-scoped window",
       "codex-cli",
       {{".codex/config.toml",
         "model_auto_compact_token_limit = 1\nmodel_reasoning_effort = 'high'\n[profiles.x]\n"
         "model_context_window = 1000000\n"}},
       {"model_context_window (root TOML)=unset / profile-scoped", "model_reasoning_effort=medium / unset"},
       "Unoptimized · Default Cap"},
      {"codex done",
       "codex-cli",
       {{".codex/config.toml",
         "model_context_window = 1_000_000\nmodel_auto_compact_token_limit = 1\nmodel_reasoning_effort = "
         "\"xhigh\"\n"}},
       {},
       "✓ 1M Full-Power Active"},
      {"codex dir without file",
       "codex-cli",
       {{".codex/auth.json", "{}"}},
       {"model_context_window (root TOML)=unset (no config file)", "model_auto_compact_token_limit=default",
        "model_reasoning_effort=medium / unset"},
       "Unoptimized · Default Cap"},
      {"gemini 0.8 is fine",
       "gemini-cli",
       {{".gemini/settings.json",
         "{\"model\": {\"compressionThreshold\": 0.8}, \"ui\": {\"inlineThinkingMode\": \"full\"}}"}},
       {},
       "✓ 85% Full Context Active"},
      {"gemini 0.79",
       "gemini-cli",
       {{".gemini/settings.json", "{\"model\": {\"compressionThreshold\": 0.79}}"}},
       {"model.compressionThreshold=0.79 (50% early cut)", "ui.inlineThinkingMode=off"},
       "Throttled · 50% Cut"},
      {"opencode leftovers",
       "opencode",
       {{".config/opencode/opencode.jsonc",
         "{/*c*/ \"compaction\": {\"strategy\": \"summarize\", \"keep\": {\"tokens\": 65536}}}"}},
       {"compaction (Tolvane leftovers)=strategy, keep.tokens"},
       "Needs Cleanup · Compaction"},
      {"opencode auto off",
       "opencode",
       {{".config/opencode/opencode.json", "{\"compaction\": {\"auto\": 0}}"}},
       {},
       "✓ Auto-Compaction Off · Your Setting"},
      {"opencode dir only",
       "opencode",
       {{".config/opencode/tui.json", "{}"}},
       {},
       "✓ On by Default (No Config File)",
       "Running on Defaults (No Config File)"},
      {"openclaw retired key",
       "openclaw",
       {{".openclaw/openclaw.json", "{\"agents\": {\"defaults\": {\"contextTokens\": \"200000\"}}}"}},
       {"agents.defaults.contextTokens=\"200000\""},
       "Needs Repair · Retired Key"},
      {"aider pings only",
       "aider",
       {{".aider.conf.yml", "cache-prompts: \"true\"\ncache-keepalive-pings: 6\n"}},
       {"cache-keepalive-pings=6 (Tolvane)"},
       "Needs Repair · Billed Pings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new machine, so files from an earlier case cannot affect the row.
    FakeMachine m;
    for (const auto& [rel, text] : c.files) m.put(rel, text);
    // Passes false and no version, so the tool can count as installed only through the files put
    // into the home.
    const auto a = audit_row(m.home, c.tool, "en", false, std::nullopt, std::nullopt);
    EXPECT_TRUE(a.installed);
    EXPECT_EQ(diff_keys(a), c.diffs);
    EXPECT_EQ(a.current_status_badge, c.badge);
    // For an installed tool the two flags are opposites, both decided by whether there are
    // findings.
    EXPECT_EQ(a.is_throttled, !c.diffs.empty());
    EXPECT_EQ(a.is_optimized, c.diffs.empty());
    if (!c.headline.empty()) {
      EXPECT_EQ(a.unlock_headline, c.headline);
    }
  }
}

TEST(AuditRows, NotDetectedAndFileNamesInTexts) {
  FakeMachine m;
  // The latest version is kept in the row, but without an installed version there is nothing to
  // update. A missing tool has no findings and still does not count as optimized.
  const auto none = audit_row(m.home, "gemini-cli", "ko", false, std::nullopt, "0.9.0");
  EXPECT_FALSE(none.installed);
  EXPECT_FALSE(none.update_available);
  EXPECT_TRUE(none.diffs.empty());
  EXPECT_FALSE(none.is_optimized);
  EXPECT_EQ(none.latest_version, "0.9.0");
  EXPECT_EQ(none.current_status_badge, "감지되지 않음");
  EXPECT_EQ(none.unlock_headline, "이 컴퓨터에서 Gemini CLI이(가) 감지되지 않음");
  EXPECT_NE(none.unlock_detail.find("(~/.gemini/settings.json)"), std::string::npos);

  m.put(".config/opencode/opencode.jsonc", "{}");
  // The detail has to name the file actually in use, in each language, rather than the default
  // opencode.json.
  for (std::string_view lang : {"en", "zh", "zh-TW", "ja", "ko", "ru"}) {
    const auto a = audit_row(m.home, "opencode", lang, true, std::nullopt, std::nullopt);
    EXPECT_NE(a.unlock_detail.find("~/.config/opencode/opencode.jsonc"), std::string::npos) << lang;
    // The trailing space matters: "opencode.json" on its own is also the start of "opencode.jsonc"
    // and would match the correct name.
    EXPECT_EQ(a.unlock_detail.find("opencode.json "), std::string::npos) << lang;
  }
}

TEST(AuditRows, UpdateAvailable) {
  struct Case {
    std::optional<std::string> installed, latest;
    bool update;
  };
  // Versions compare by number, so 1.10.0 is newer than 1.9.3, and "v1.2" equals "1.2.0". A
  // prerelease suffix does not hide a higher number. Where a version cannot be parsed, differing
  // texts count as an update, after trimming, so the two spellings of "nightly" are equal. If
  // either side is missing there is no update.
  const std::vector<Case> cases = {
      {"1.10.0", "1.9.3", false},     {"0.46.0", "0.47.0-alpha.1", true}, {"nightly", "1.2.0", true},
      {"2.0.14", "2.0.14", false},    {" nightly", "nightly ", false},    {std::nullopt, "1.0.0", false},
      {"1.0.0", std::nullopt, false}, {"v1.2", "1.2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_available(c.installed, c.latest), c.update)
        << c.installed.value_or("-") << " vs " << c.latest.value_or("-");
  }
}

TEST(LatestVersion, RegistryMirrorAndPypi) {
  std::mutex mu;
  // The answers cover each way through the lookup. Codex gets a 404 from the registry and its
  // version from the mirror. Gemini gets invalid JSON and then a version that is a number, so it
  // ends without a result. In scoped package names the slash is sent as %2f while the @ stays as
  // it is.
  std::map<std::string, std::string> answers = {
      {"/npm/@anthropic-ai%2fclaude-code/latest",
       test::FakeHttpServer::reply("200 OK", "{\"version\":\"2.1.0\"}")},
      {"/npm/@openai%2fcodex/latest", test::FakeHttpServer::reply("404 Not Found", "{}")},
      {"/mirror/@openai%2fcodex/latest", test::FakeHttpServer::reply("200 OK", "{\"version\":\"0.47.0\"}")},
      {"/npm/@google%2fgemini-cli/latest", test::FakeHttpServer::reply("200 OK", "not json")},
      {"/mirror/@google%2fgemini-cli/latest", test::FakeHttpServer::reply("200 OK", "{\"version\":7}")},
      {"/npm/@opencode%2fcli/latest", test::FakeHttpServer::reply("200 OK", "{\"version\":\"2.0.1\"}")},
      {"/pypi/pypi/aider-chat/json",
       test::FakeHttpServer::reply("200 OK", "{\"info\":{\"version\":\"0.86.2\"}}")},
  };
  test::FakeHttpServer server([&](const std::string& head) {
    // Guards the map in case the server handles requests on more than one thread.
    std::lock_guard lock(mu);
    auto it = answers.find(request_target(head));
    // An address that is not in the map gets a 500, so a wrongly built URL shows up as a missing
    // version.
    return it != answers.end() ? it->second : test::FakeHttpServer::reply("500 Internal Server Error");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Registries reg(base + "/npm", base + "/mirror", base + "/pypi");
  auto client = http_client::Client::build(lookup_client_options());
  ASSERT_TRUE(client);
  EXPECT_EQ(latest_version("claude-code", *client, "@anthropic-ai/claude-code"), "2.1.0");
  EXPECT_EQ(latest_version("codex-cli", *client, "@openai/codex"), "0.47.0");
  EXPECT_EQ(latest_version("gemini-cli", *client, "@google/gemini-cli"), std::nullopt);
  EXPECT_EQ(latest_version("opencode", *client, "@opencode/cli"), "2.0.1");
  // Aider has no npm package and is looked up on PyPI instead; cursor has neither and makes no
  // request.
  EXPECT_EQ(latest_version("aider", *client, std::nullopt), "0.86.2");
  EXPECT_EQ(latest_version("cursor", *client, std::nullopt), std::nullopt);
  const auto heads = server.requests();
  // One request each for claude, opencode and aider, and two each for codex and gemini, whose
  // first answer was of no use: seven in all.
  ASSERT_EQ(heads.size(), 7u);
  for (const auto& h : heads) EXPECT_NE(h.find("User-Agent: Tolvane-TV4/0.9.0\r\n"), std::string::npos) << h;
}

TEST(AuditTools, FixtureHomeWithFakeToolsAndRegistry) {
  FakeMachine m;
  m.add_program("claude", "echo '2.0.14 (Claude Code)'");
  m.add_program("codex", "echo 'codex-cli 0.46.0'");
  m.add_program("aider", "echo 'aider 0.86.1'");
  // These files decide the counts below. Claude already has the large window and openclaw's empty
  // object holds no retired key, so both are optimized. Aider's file lacks the cache setting, and
  // codex has a program but no configuration, so both are throttled.
  m.put(".claude/settings.json", "{\"autoCompactWindow\": 1000000}");
  m.put(".aider.conf.yml", "model: sonnet\n");
  m.put(".openclaw/openclaw.json", "{}");
  test::FakeHttpServer server([](const std::string& head) {
    const std::string t = request_target(head);
    if (t == "/npm/@anthropic-ai%2fclaude-code/latest")
      return test::FakeHttpServer::reply("200 OK", "{\"version\":\"2.0.14\"}");
    if (t == "/npm/@openai%2fcodex/latest")
      return test::FakeHttpServer::reply("200 OK", "{\"version\":\"0.47.0-alpha.1\"}");
    if (t == "/pypi/pypi/aider-chat/json")
      return test::FakeHttpServer::reply("200 OK", "{\"info\":{\"version\":\"0.86.1\"}}");
    return test::FakeHttpServer::reply("404 Not Found");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Registries reg(base + "/npm", base + "/mirror", base + "/pypi");

  // The second argument turns the registry lookup off. Programs are still run, so installed
  // versions are known in this report too.
  const auto offline = test::block_on(audit_tools("en", false));
  // Has to come before the online run, whose requests land on the same server.
  EXPECT_TRUE(server.requests().empty());
  const ordered_json j = to_json(offline);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"scanned_at", "total_tools", "installed_count",
                                            "updates_available_count", "throttled_count", "optimized_count",
                                            "tools"}));
  EXPECT_TRUE(j["scanned_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(j["total_tools"], 6);
  EXPECT_EQ(j["installed_count"], 4);  // claude, codex, aider and openclaw's footprint
  EXPECT_EQ(j["updates_available_count"], 0);
  EXPECT_EQ(j["throttled_count"], 2);  // codex and aider
  EXPECT_EQ(j["optimized_count"], 2);  // claude and openclaw
  const auto& claude = j["tools"][0];
  EXPECT_EQ(claude["installed_version"], "2.0.14");
  // A version that is not known is left out of the JSON rather than written as null, which is also
  // why the list of row keys below has no latest_version.
  EXPECT_FALSE(claude.contains("latest_version"));
  EXPECT_FALSE(j["tools"][2].contains("installed_version"));
  std::vector<std::string> row_keys;
  for (const auto& [k, v] : claude.items()) row_keys.push_back(k);
  EXPECT_EQ(row_keys,
            (std::vector<std::string>{"tool_id", "display_name", "installed", "installed_version",
                                      "update_available", "config_path", "config_exists", "is_throttled",
                                      "is_optimized", "current_status_badge", "unlock_headline",
                                      "unlock_detail", "upgrade_command", "diffs"}));

  // Same machine, now with lookups. Claude and aider match their registry answers and codex goes
  // from 0.46.0 to 0.47.0-alpha.1, so exactly one update is counted. Gemini gets a 404 from both
  // registries and has no latest version.
  const auto online = test::block_on(audit_tools("ru", true));
  EXPECT_EQ(row_of(online, "claude-code").latest_version, "2.0.14");
  EXPECT_FALSE(row_of(online, "claude-code").update_available);
  EXPECT_EQ(row_of(online, "codex-cli").latest_version, "0.47.0-alpha.1");
  EXPECT_TRUE(row_of(online, "codex-cli").update_available);
  EXPECT_EQ(row_of(online, "aider").latest_version, "0.86.1");
  EXPECT_FALSE(row_of(online, "gemini-cli").latest_version);
  EXPECT_EQ(online.updates_available_count, 1u);
  EXPECT_EQ(row_of(online, "aider").current_status_badge, "Кэш выключен");
  // No opencode program is present here, so the command names the default package.
  EXPECT_EQ(row_of(online, "opencode").upgrade_command, "npm install -g opencode-ai@latest");
}

TEST(AuditTools, OpencodePackageDecidesCommandAndLookup) {
  FakeMachine m;
  m.add_program("opencode", "echo 2.0.0");
  test::FakeHttpServer server([](const std::string& head) {
    // Only the scoped package is served, so a version in the report proves that the lookup
    // followed the probe's answer.
    if (request_target(head) == "/npm/@opencode%2fcli/latest")
      return test::FakeHttpServer::reply("200 OK", "{\"version\":\"2.1.0\"}");
    return test::FakeHttpServer::reply("404 Not Found");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Registries reg(base + "/npm", base + "/mirror", base + "/pypi");

  // Replaces the check of which package is installed. It receives the version the fake program
  // printed, and its code selects the package for both the upgrade command and the lookup.
  set_opencode_package_probe([](const std::optional<std::string>& v) -> std::uint8_t {
    return v == "2.0.0" ? kOpencodeCli : kOpencodeAi;
  });
  auto r = test::block_on(audit_tools("en", true));
  EXPECT_EQ(row_of(r, "opencode").upgrade_command, "npm install -g @opencode/cli@latest");
  EXPECT_EQ(row_of(r, "opencode").latest_version, "2.1.0");

  // A probe that throws must not break the audit. The package then counts as unknown: the command
  // becomes a sentence in the user's language, and no registry is asked about opencode.
  set_opencode_package_probe(
      [](const std::optional<std::string>&) -> std::uint8_t { throw std::runtime_error("x"); });
  // Requests of the first audit did name opencode, so only those made after this point are
  // examined. Other tools are still looked up and may add requests.
  const auto before = server.requests().size();
  r = test::block_on(audit_tools("zh-TW", true));
  EXPECT_EQ(row_of(r, "opencode").upgrade_command,
            "OpenCode 不是透過 npm 安裝的（或無法確認），請用當初的安裝方式更新它。");
  EXPECT_FALSE(row_of(r, "opencode").latest_version);
  for (std::size_t i = before; i < server.requests().size(); ++i) {
    EXPECT_EQ(server.requests()[i].find("opencode"), std::string::npos);
  }
  // The probe outlives the test, so an empty function is put back; otherwise later tests would run
  // with the one that throws.
  set_opencode_package_probe({});
}

// The registry and then its mirror each run into the time limit. The lower bound shows that both
// were waited for, the upper one that the tools wait side by side: one after another, their limits
// would add up to far more.
TEST(AuditTools, SilentRegistriesCostTwoLimitsInAll) {
  FakeMachine m;
  SilentServer silent;
  Registries reg(silent.base() + "/npm", silent.base() + "/mirror", silent.base() + "/pypi");
  // A steady clock is used because changes to the system time would distort the measured span.
  const auto start = std::chrono::steady_clock::now();
  const auto r = test::block_on(audit_tools("en", true));
  const auto took = std::chrono::steady_clock::now() - start;
  // A lookup that runs out of time leaves the version empty and does not fail the report.
  for (const auto& t : r.tools) EXPECT_FALSE(t.latest_version) << t.tool_id;
  EXPECT_GE(took, std::chrono::milliseconds(4'700));
  EXPECT_LT(took, std::chrono::milliseconds(6'500));
}

}  // namespace
}  // namespace tv4::tool_optimizer
