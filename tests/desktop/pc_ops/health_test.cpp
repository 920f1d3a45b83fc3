#include "pc_ops/health.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "support/fake_http_server.hpp"
#include "support/peak_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace tv4::pc_ops {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// A directory of fake programs that becomes the whole PATH.
struct FakeBin {
  TempDir dir;
  ScopedEnv path{"PATH", dir.path().string()};
  void add(const std::string& name, const std::string& body) {
    test::write_file(dir / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
};

std::vector<std::string> lines_of(const std::vector<OpProgressEvent>& events, std::string_view kind) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (kind == "log")
      if (const auto* l = std::get_if<OpProgressEvent::Log>(&e.event))
        out.push_back(l->level + " " + l->line);
    if (kind == "metric")
      if (const auto* m = std::get_if<OpProgressEvent::Metric>(&e.event))
        out.push_back(m->key + "|" + m->label + "|" + m->value);
    if (kind == "step")
      if (const auto* s = std::get_if<OpProgressEvent::Step>(&e.event))
        out.push_back(s->step_id + " " + s->status + " " + s->detail);
  }
  return out;
}

TEST(Health, DiskLineFromDf) {
  struct Case {
    const char* name;
    std::string script;  // empty: no df on PATH
    std::optional<std::string> disk;
  };
  const std::vector<Case> cases = {
      {"normal",
       "echo 'Filesystem      Size  Used Avail Use% Mounted on'; echo '/dev/sda1  100G   60G   40G  60% /'",
       "/ 40G free / 100G total (60%)"},
      {"header only", "echo 'Filesystem      Size  Used Avail Use% Mounted on'", std::nullopt},
      {"four fields", "echo header; echo '/dev/sda1 100G 60G 40G'", std::nullopt},
      {"failing with output", "echo header; echo '/dev/x 1G 0 1G 1% /'; exit 1", "/ 1G free / 1G total (1%)"},
      {"failing", "echo 'df: cannot read table of mounted file systems' >&2; exit 1", std::nullopt},
      {"absent", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBin bin;
    if (!c.script.empty()) bin.add("df", c.script);
    EXPECT_EQ(disk_space(), c.disk);
  }
}

TEST(Health, RuntimesCountOnlyAZeroExitWithStdout) {
  FakeBin bin;
  bin.add("node", "echo; echo '  v20.11.1  '");
  bin.add("npm", "echo 10.2.4; exit 1");
  bin.add("python", "echo 'Python 3.11.2' >&2");
  bin.add("uv", "exec /bin/sleep 30");
  bin.add("git", "printf 'git version %0100d\\n' 1");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_capture("node", {"--version"}), "v20.11.1");
  EXPECT_EQ(run_capture("npm", {"--version"}), std::nullopt);
  EXPECT_EQ(run_capture("python", {"--version"}), std::nullopt);
  EXPECT_EQ(run_capture("absent", {"--version"}), std::nullopt);
  EXPECT_EQ(run_capture("git", {"--version"})->size(), 64u);
  // A hang counts as not found once the 10 s limit kills it.
  EXPECT_EQ(run_capture("uv", {"--version"}), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST(Health, ProxyValuesAreShownWithoutCredentialsOrPaths) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"http://user:pass@127.0.0.1:7890/", "http://***@127.0.0.1:7890/"},
      {"socks5://proxy.example:1080?auth=secret", "socks5://proxy.example:1080?***"},
      {"http://proxy.example:3128/path/secret", "http://proxy.example:3128/***"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"user:pw@proxy.example:8080", "***@proxy.example:8080"},
      {"https://u@proxy.example/#frag", "https://***@proxy.example/***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out) << c.in;

  ScopedEnv a("HTTP_PROXY", " http://me:secret@127.0.0.1:7890/ ");
  ScopedEnv b("HTTPS_PROXY", "   ");
  ScopedEnv c("ALL_PROXY", std::nullopt);
  ScopedEnv d("http_proxy", std::nullopt);
  ScopedEnv e("https_proxy", "socks5://h.example:1080/x");
  ScopedEnv f("all_proxy", "http://ignored.example");
  EXPECT_EQ(proxy_env_entries(), (std::vector<std::string>{"HTTP_PROXY=http://***@127.0.0.1:7890/",
                                                           "https_proxy=socks5://h.example:1080/***"}));
  ScopedEnv g("HTTP_PROXY", std::nullopt);
  ScopedEnv h("https_proxy", std::nullopt);
  EXPECT_TRUE(proxy_env_entries().empty());
}

TEST(Health, McpScanListsEveryObjectMemberPerSource) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv appdata("APPDATA", (home / "AppData").string());
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  test::write_file(home / ".claude.json", R"({"mcpServers":{"b":{},"a":{"command":"x"}},"other":1})");
  fs::create_directories(home / ".config/Claude");
  test::write_file(home / ".config/Claude/claude_desktop_config.json", R"({"mcpServers":["memory"]})");
  fs::create_directories(home / "AppData/Claude");
  test::write_file(home / "AppData/Claude/claude_desktop_config.json", R"({"mcpServers":{"memory":{}}})");
  fs::create_directories(home / "Library/Application Support/Claude");
  // The macOS place is not one on Linux.
  test::write_file(home / "Library/Application Support/Claude/claude_desktop_config.json",
                   R"({"mcpServers":{"mac-only":{}}})");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(scan_mcp_servers(), (std::vector<P>{{"Claude Code (~/.claude.json)", "a"},
                                                {"Claude Code (~/.claude.json)", "b"},
                                                {"Claude Desktop", "memory"}}));
  ScopedEnv blank("HOME", "  ");
  EXPECT_TRUE(scan_mcp_servers().empty());
}

// ~/.claude.json as a FIFO nobody writes to, or as a link to an endless
// device, counts as an unreadable file: the report comes at once.
TEST(Health, AFifoOrADeviceAsClaudeJsonIsSkippedAtOnce) {
  for (const std::string kind : {"fifo", "/dev/zero"}) {
    SCOPED_TRACE(kind);
    FakeBin bin;
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    ScopedEnv appdata("APPDATA", std::nullopt);
    if (kind == "fifo")
      test::make_fifo(home / ".claude.json");
    else
      fs::create_symlink(kind, home / ".claude.json");
    fs::create_directories(home / ".config/Claude");
    test::write_file(home / ".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"memory":{}}})");
    HealthProbes probes;
    probes.port_open = [](std::uint16_t) { return false; };
    probes.gateway_port = [] { return std::uint16_t{15790}; };
    PcOpOutcome out;
    std::size_t added = 0;
    EXPECT_TRUE(test::returns_within(std::chrono::seconds(1), home / ".claude.json", [&] {
      added = test::peak_added_memory(
          [&] { out = inspect_pc_health_with({}, "en", discard_progress(), probes); });
    }));
    EXPECT_LT(added, std::size_t{32} << 20);
    EXPECT_TRUE(out.ok);
    EXPECT_NE(
        std::find(out.details.begin(), out.details.end(), "Configured MCP servers: memory (Claude Desktop)"),
        out.details.end())
        << testing::PrintToString(out.details);
  }
}

// Listens on 127.0.0.1:port; false when the port is taken.
struct Listener {
  int fd = -1;
  explicit Listener(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }
};

TEST(Health, FullReportWithFakesAndRealListeners) {
  FakeBin bin;
  bin.add("df", "echo header; echo '/dev/root 20G 5G 15G 25% /'");
  bin.add("node", "echo v18.19.0");
  bin.add("python", "echo 'Python 3.11.2' >&2");
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  ScopedEnv appdata("APPDATA", std::nullopt);
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"}) ::unsetenv(v);
  Listener gateway(0);
  ASSERT_GE(gateway.fd, 0);
  ScopedEnv port("TV4_GATEWAY_PORT", std::to_string(gateway.port()));

  state::DesktopState st;
  st.detected_host_tools["zed"] = {"zed", false, "gateway", std::nullopt, std::nullopt};
  st.detected_host_tools["codex"] = {"codex", true, "byok", std::nullopt, std::nullopt};
  st.detected_host_tools["aider"] = {"aider", true, "gateway", std::nullopt, std::nullopt};
  test::write_file(home / ".claude.json", R"({"mcpServers":{"memory":{}}})");

  std::vector<OpProgressEvent> events;
  // Other tests count on nothing listening on the legacy ports: Magpie's
  // port is probed for real, on a listener of our own standing in for it.
  Listener magpie(0);
  ASSERT_GE(magpie.fd, 0);
  HealthProbes probes;
  probes.port_open = [&](std::uint16_t p) {
    if (p == 3425) return local_port_open(magpie.port());
    if (p == 15721) return false;
    return local_port_open(p);
  };
  const PcOpOutcome out = inspect_pc_health_with(
      st, "ru", [&](OpProgressEvent e) { events.push_back(std::move(e)); }, probes);
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.title, "Диагностика ПК и ИИ-окружения");
  EXPECT_EQ(out.summary,
            "Проверены диск, 1 сред выполнения, 2 ИИ-программ, 1 MCP-серверов и локальные порты.");
  ASSERT_EQ(out.details.size(), 7u);
  EXPECT_EQ(out.details[1], "Disk: / 15G free / 20G total (25%)");
  EXPECT_EQ(out.details[2], "Runtimes: node (v18.19.0)");
  EXPECT_EQ(out.details[3], "Detected AI tools (2): aider [gateway], codex [byok]");
  EXPECT_EQ(out.details[4], "Configured MCP servers: memory (Claude Code (~/.claude.json))");
  EXPECT_EQ(out.details[5], "Proxy env: clean (direct connection)");
  const std::string gw = std::to_string(gateway.port());
  EXPECT_EQ(out.details[6],
            "Local ports: Tolvane Gateway :" + gw + "=online · Legacy :15721=clear · Legacy :3425=active");
  EXPECT_EQ(lines_of(events, "step").back(),
            "proxy_ports done Gateway :" + gw + " online · Legacy ports detected");
  EXPECT_EQ(lines_of(events, "metric"),
            (std::vector<std::string>{"disk|Диск|/ 15G free / 20G total (25%)", "runtimes|Среды|1",
                                      "tools|ИИ-инструменты|2 · MCP 1"}));
  // The runtimes line is a detail without a log event of its own.
  for (const auto& l : lines_of(events, "log")) EXPECT_EQ(l.find("Runtimes:"), std::string::npos);
}

TEST(Health, NothingFoundAndClosedPorts) {
  FakeBin bin;  // no df, no runtimes
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"}) ::unsetenv(v);
  ScopedEnv all("all_proxy", "http://127.0.0.1:1");
  HealthProbes probes;
  probes.port_open = [](std::uint16_t) { return false; };
  probes.gateway_port = [] { return std::uint16_t{15790}; };
  std::vector<OpProgressEvent> events;
  const PcOpOutcome out = inspect_pc_health_with(
      {}, "ja", [&](OpProgressEvent e) { events.push_back(std::move(e)); }, probes);
  EXPECT_EQ(out.title, "PC & AI Environment Health Report");
  EXPECT_EQ(out.summary,
            "Scanned disk, 0 runtimes, 0 AI tools, 0 MCP servers, and local proxy/gateway ports.");
  EXPECT_EQ(out.details,
            (std::vector<std::string>{
                "OS: linux (x86_64)",
                "Runtimes: none found on PATH (Tolvane installs portable runtimes automatically)",
                "Detected AI tools (0): none yet", "Configured MCP servers: 0",
                "Proxy env: clean (direct connection)",
                "Local ports: Tolvane Gateway :15790=idle · Legacy :15721=clear · Legacy :3425=clear"}));
  const auto steps = lines_of(events, "step");
  EXPECT_EQ(steps[1], "os_disk done linux x86_64");
  EXPECT_EQ(steps[3], "runtimes done Portable fallback ready");
  EXPECT_EQ(steps[5], "ai_tools done 0 AI tools · 0 MCP servers");
  EXPECT_EQ(steps[7], "proxy_ports done Gateway :15790 ready · Legacy ports clean");
  EXPECT_EQ(lines_of(events, "metric"),
            (std::vector<std::string>{"runtimes|Runtimes|0", "tools|AI Tools|0 · MCP 0"}));
  // The probe itself, on a real listener and after it closed.
  auto listener = std::make_unique<Listener>(0);
  ASSERT_GE(listener->fd, 0);
  const std::uint16_t taken = listener->port();
  EXPECT_TRUE(local_port_open(taken));
  listener.reset();
  EXPECT_FALSE(local_port_open(taken));
}

}  // namespace
}  // namespace tv4::pc_ops
