// The machine-wide read tools: system facts from an injected os-release and
// desktop proxy listing, the environment with its allow, deny and mask
// lists, the diagnostics run against fake programs, the port probe and the
// folder reveal through a fake opener.
#include "agent/tools/system_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/read_tools.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tv4::agent::contract;
using namespace tv4::agent::prepare;
using namespace tv4::agent::tools;
using std::chrono::milliseconds;

void write_program(const fs::path& path, const std::string& body) {
  tv4::test::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

class SystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    home_ = root_ / "home";
    bin_ = root_ / "bin";
    for (const auto& d : {home_ / "Documents", home_ / ".ssh", bin_}) fs::create_directories(d);
    tv4::test::write_file(home_ / "notes.txt", "x");
    ctx_.switches = {true, true, true};
    ctx_.policy.home = home_.string();
    ctx_.tool_env.home = home_;
    ctx_.tool_env.vars["PATH"] = bin_.string();
    sources_.os_release = {root_ / "os-release"};
    sources_.drive_roots = {root_.string()};
    sources_.gsettings = bin_ / "gsettings";
    sources_.xdg_open = bin_ / "xdg-open";
    sources_.program_limit = milliseconds(400);
  }

  json dispatch(const char* tool, json input) {
    return execute_read_tool({"c1", tool, std::move(input)}, ctx_);
  }
  // Results leave through redaction, which may mask parts of a random temp name.
  static json redacted(json v) {
    tv4::agent::redact::redact_json_value(v);
    return v;
  }

  tv4::test::TempDir dir_;
  fs::path root_, home_, bin_;
  ReadCallContext ctx_;
  tv4::agent::tools::sys::SystemSources sources_;
};

TEST(EnvPatterns, StarPiecesAndCaseFolding) {
  const struct {
    std::vector<std::string> patterns;
    const char* name;
    bool fold;
    bool want;
  } cases[] = {
      {{"NODE_*"}, "NODE_ENV", false, true},
      {{"NODE_*"}, "node_env", false, false},
      {{"NODE_*"}, "node_env", true, true},
      {{"*_BASE_URL"}, "OPENAI_BASE_URL", false, true},
      {{"*_BASE_URL"}, "_BASE_URL", false, true},
      {{"*PROXY*"}, "HTTPS_PROXY", false, true},
      {{"*PROXY*"}, "PROXY", false, true},
      {{"A*B*C"}, "AXBXC", false, true},
      {{"A*B*C"}, "AXCXB", false, false},
      // The first and last pieces may not overlap.
      {{"AB*BC"}, "ABC", false, false},
      {{"LANG"}, "LANGUAGE", false, false},
      {{}, "LANG", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::agent::tools::sys::matches_env_pattern(c.patterns, c.name, c.fold), c.want) << c.name;
  }
}

TEST_F(SystemToolsTest, GetEnvDefaultSelectionShowsOnlyAllowedNames) {
  tv4::test::write_file(root_ / "a-file", "x");
  ctx_.tool_env.vars = {
      {"PATH",
       bin_.string() + ":node_modules/.bin:" + (root_ / "a-file").string() + ":" + (root_ / "gone").string()},
      {"NODE_ENV", "production"},
      {"NODE_OPTIONS", "--require /tmp/hook.js"},
      {"HTTP_PROXY", "http://ada:s3cret@proxy.example.com:8080"},
      {"OPENAI_BASE_URL", "https://relay.example.net/v1"},
      {"GITHUB_TOKEN", "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB"},
      {"HOME", home_.string()},
      {"LANG", "en_US.UTF-8"},
  };
  const auto r = dispatch("get_env", json::object());
  ASSERT_EQ(r["kind"], "env") << r.dump();
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["path"], redacted(json::array({{{"dir", bin_.string()}, {"exists", true}},
                                             {{"dir", "node_modules/.bin"}, {"exists", nullptr}},
                                             {{"dir", (root_ / "a-file").string()}, {"exists", false}},
                                             {{"dir", (root_ / "gone").string()}, {"exists", false}}})));
  const auto& vars = r["vars"];
  std::vector<std::string> names;
  for (auto it = vars.begin(); it != vars.end(); ++it) names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"HTTP_PROXY", "LANG", "NODE_ENV", "OPENAI_BASE_URL"}));
  EXPECT_EQ(vars["NODE_ENV"], "production");
  EXPECT_EQ(vars["LANG"], "en_US.UTF-8");
  const std::string proxy = vars["HTTP_PROXY"];
  EXPECT_EQ(proxy.find("s3cret"), std::string::npos) << proxy;
  EXPECT_NE(proxy.find("proxy.example.com:8080"), std::string::npos) << proxy;
}

TEST_F(SystemToolsTest, GetEnvExplicitNamesAndTheirLimits) {
  ctx_.tool_env.vars = {{"PATH", "/usr/bin"},
                        {"HOME", "/home/ada"},
                        {"NODE_OPTIONS", "--inspect"},
                        {"HTTPS_PROXY", "http://ada:s3cret@proxy.example.com:3128"}};
  const auto r = tv4::agent::tools::sys::get_env(
      {{"names", {"PATH", "HOME", "TV4_SURELY_UNSET", "NODE_OPTIONS", "HTTPS_PROXY", "HOME"}}}, ctx_);
  ASSERT_EQ(r["kind"], "env") << r.dump();
  const auto& vars = r["vars"];
  EXPECT_FALSE(vars.contains("PATH"));
  EXPECT_EQ(vars["HOME"], "set (len 9)");
  EXPECT_EQ(vars["TV4_SURELY_UNSET"], nullptr);
  EXPECT_EQ(vars["NODE_OPTIONS"], "set (len 9)");
  EXPECT_EQ(vars["HTTPS_PROXY"].get<std::string>().find("s3cret"), std::string::npos);
  EXPECT_EQ(r["path"].size(), 1u);
  EXPECT_EQ(tv4::agent::tools::sys::get_env({{"names", json::array()}}, ctx_)["vars"], json::object());

  const std::string message = "names: up to 20 variable names of up to 64 characters";
  const json bad[] = {json::array({"A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K",
                                   "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U"}),
                      json::array({std::string(65, 'A')}), json::array({1}), "HOME", json::object()};
  for (const auto& names : bad) {
    const auto e = tv4::agent::tools::sys::get_env({{"names", names}}, ctx_);
    EXPECT_EQ(e["code"], "bad_args") << names.dump();
    EXPECT_EQ(e["message"], message) << names.dump();
  }
  // 64 characters of more than one byte each still fit.
  std::string wide;
  for (int i = 0; i < 64; ++i) wide += "é";
  EXPECT_EQ(tv4::agent::tools::sys::get_env({{"names", {wide}}}, ctx_)["kind"], "env");
}

TEST(DesktopProxy, ListingToEntries) {
  const std::string manual =
      "org.gnome.system.proxy mode 'manual'\n"
      "org.gnome.system.proxy.http host 'proxy.example.com'\n"
      "org.gnome.system.proxy.http port 8080\n"
      "org.gnome.system.proxy.http authentication-password 'hunter2'\n"
      "org.gnome.system.proxy.https host 'proxy.example.com'\n"
      "org.gnome.system.proxy.https port 8080\n"
      "org.gnome.system.proxy.socks host ''\n"
      "org.gnome.system.proxy.socks port 1080\n"
      "org.gnome.system.proxy autoconfig-url 'http://wpad.example.com/proxy.pac'\n";
  const struct {
    std::string listing;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"No such schema “org.gnome.system.proxy”\n", std::nullopt},
      {"org.gnome.system.proxy mode 'none'\norg.gnome.system.proxy.http host 'proxy.example.com'\n",
       std::nullopt},
      {manual, "http=proxy.example.com:8080;https=proxy.example.com:8080"},
      {"org.gnome.system.proxy mode 'manual'\norg.gnome.system.proxy.socks host 'socks.example.com'\n"
       "org.gnome.system.proxy.socks port 0\n",
       "socks=socks.example.com"},
      {"org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url "
       "'http://wpad.example.com/p.pac'\n",
       "pac=http://wpad.example.com/p.pac"},
      {"org.gnome.system.proxy mode 'auto'\norg.gnome.system.proxy autoconfig-url ''\n", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tv4::agent::tools::sys::desktop_proxy(c.listing), c.want) << c.listing;

  // Credentials anywhere in an entry are masked, the label is kept.
  const auto masked = tv4::agent::tools::sys::desktop_proxy(
      "org.gnome.system.proxy mode 'auto'\n"
      "org.gnome.system.proxy autoconfig-url 'https://ada:s3cret@wpad.example.com/p.pac'\n");
  ASSERT_TRUE(masked);
  EXPECT_TRUE(masked->starts_with("pac=https://")) << *masked;
  EXPECT_EQ(masked->find("s3cret"), std::string::npos) << *masked;
}

TEST(OsFacts, NameVersionAndBuild) {
  EXPECT_EQ(tv4::agent::tools::sys::os_facts(
                "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                "VERSION_ID=\"12\"\n# BUILD_ID=ignored\n")
                .os,
            "Debian GNU/Linux 12");
  const auto rolling = tv4::agent::tools::sys::os_facts("NAME='Arch Linux'\nBUILD_ID=rolling\n");
  EXPECT_EQ(rolling.os, "Arch Linux");
  EXPECT_EQ(rolling.build, "rolling");
  const auto none = tv4::agent::tools::sys::os_facts("");
  EXPECT_EQ(none.os, "Linux");
  EXPECT_FALSE(none.build);
}

TEST_F(SystemToolsTest, SystemInfoFromInjectedSources) {
  tv4::test::write_file(root_ / "os-release",
                        "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nBUILD_ID=20261201\n");
  write_program(bin_ / "gsettings",
                "[ \"$1 $2\" = 'list-recursively org.gnome.system.proxy' ] || exit 2\n"
                "echo \"org.gnome.system.proxy mode 'manual'\"\n"
                "echo \"org.gnome.system.proxy.https host 'proxy.example.com'\"\n"
                "echo \"org.gnome.system.proxy.https port 3128\"\n");
  ctx_.tool_env.vars["SHELL"] = "  /bin/zsh \n";
  sources_.drive_roots = {root_.string(), (root_ / "missing").string(), std::string("/x\0y", 4)};
  auto r = tv4::agent::tools::sys::system_info(ctx_, sources_);
  EXPECT_EQ(r["kind"], "system_info");
  EXPECT_EQ(r["os"], "Debian GNU/Linux 12");
  EXPECT_EQ(r["os_build"], "20261201");
  EXPECT_FALSE(r["arch"].get<std::string>().empty());
  ASSERT_EQ(r["drives"].size(), 1u) << r.dump();
  EXPECT_EQ(r["drives"][0]["root"], redacted(root_.string()));
  EXPECT_GT(r["drives"][0]["total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_LE(r["drives"][0]["free_bytes"].get<std::uint64_t>(),
            r["drives"][0]["total_bytes"].get<std::uint64_t>());
  EXPECT_GT(r["memory_total_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(r["system_proxy"], "https=proxy.example.com:3128");
  EXPECT_EQ(r["default_terminal"], "/bin/zsh");

  // Nothing to read: a bare label, no build, no proxy program, no shell.
  fs::remove(root_ / "os-release");
  fs::remove(bin_ / "gsettings");
  ctx_.tool_env.vars.erase("SHELL");
  r = tv4::agent::tools::sys::system_info(ctx_, sources_);
  EXPECT_EQ(r["os"], "Linux");
  EXPECT_FALSE(r.contains("os_build"));
  EXPECT_EQ(r["system_proxy"], nullptr);
  EXPECT_EQ(r["default_terminal"], nullptr);
}

TEST_F(SystemToolsTest, HangingProxyProgramIsCutAtItsLimit) {
  write_program(bin_ / "gsettings", "echo \"org.gnome.system.proxy mode 'manual'\"\nexec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  const auto r = tv4::agent::tools::sys::system_info(ctx_, sources_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(r["system_proxy"], nullptr);
}

TEST_F(SystemToolsTest, RevealFolderOpensOnlyCheckedFolders) {
  const fs::path seen = root_ / "seen";
  write_program(bin_ / "xdg-open", "printf '%s|' \"$@\" > " + seen.string() + "\n");
  const auto r =
      tv4::agent::tools::sys::reveal_folder({{"path", (home_ / "Documents/").string()}}, ctx_, sources_);
  EXPECT_EQ(r, redacted(json{{"kind", "revealed"}, {"path", (home_ / "Documents").string()}}));
  EXPECT_EQ(tv4::test::read_file(seen), (home_ / "Documents").string() + "|");

  fs::remove(seen);
  const struct {
    json input;
    const char* code;
  } refused[] = {
      {{{"path", (home_ / "notes.txt").string()}}, "not_a_directory"},
      {{{"path", (home_ / ".ssh").string()}}, "protected_path"},
      {{{"path", "Documents"}}, "not_absolute"},
      {{{"path", (home_ / "gone").string()}}, "not_found"},
      {{{"path", 3}}, "bad_args"},
  };
  for (const auto& c : refused) {
    const auto e = tv4::agent::tools::sys::reveal_folder(c.input, ctx_, sources_);
    EXPECT_EQ(e["code"], c.code) << c.input.dump() << e.dump();
  }
  EXPECT_FALSE(fs::exists(seen));
}

TEST_F(SystemToolsTest, RevealFolderLaunchFailures) {
  const json input = {{"path", home_.string()}};
  write_program(bin_ / "xdg-open", "exit 3\n");
  EXPECT_EQ(tv4::agent::tools::sys::reveal_folder(input, ctx_, sources_),
            error_value("launch_failed", "xdg-open exited with exit status: 3"));

  write_program(bin_ / "xdg-open", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  const auto hung = tv4::agent::tools::sys::reveal_folder(input, ctx_, sources_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(hung["code"], "launch_failed");
  EXPECT_NE(hung["message"].get<std::string>().find("did not finish"), std::string::npos) << hung.dump();

  fs::remove(bin_ / "xdg-open");
  const auto missing = tv4::agent::tools::sys::reveal_folder(input, ctx_, sources_);
  EXPECT_EQ(missing["code"], "launch_failed");
  EXPECT_FALSE(missing["message"].get<std::string>().empty());
}

TEST_F(SystemToolsTest, DiagnosticsRunFixedCommandsAndMaskTheirOutput) {
  // The fake npm prints its arguments on the error stream and notes its working folder.
  const fs::path cwd_seen = root_ / "cwd-seen";
  write_program(bin_ / "npm",
                "echo \"args: $*\" >&2\npwd > " + cwd_seen.string() +
                    "\n"
                    "if [ \"$1\" = config ]; then echo 'http://ada:s3cret@proxy.example.com:8080'; fi\n");
  write_program(bin_ / "node", "echo v20.11.1\n");
  write_program(bin_ / "git", "exit 1\n");

  auto r = dispatch("run_diagnostic", {{"check", "npm_config_get"}, {"target", "proxy"}});
  ASSERT_EQ(r["kind"], "diagnostic") << r.dump();
  EXPECT_EQ(r["check"], "npm_config_get");
  EXPECT_EQ(r["target"], "proxy");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["timed_out"], false);
  const std::string out = r["output"];
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
  EXPECT_NE(out.find("***@proxy.example.com:8080\n"), std::string::npos) << out;
  EXPECT_NE(out.find("args: config get proxy\n"), std::string::npos) << out;
  EXPECT_EQ(tv4::test::read_file(cwd_seen), bin_.string() + "\n");

  r = dispatch("run_diagnostic", {{"check", "npm_ls_global"}});
  EXPECT_NE(r["output"].get<std::string>().find("args: ls -g --depth=0"), std::string::npos) << r.dump();
  EXPECT_FALSE(r.contains("target"));

  r = dispatch("run_diagnostic", {{"check", "version"}, {"target", "node"}});
  EXPECT_EQ(r["output"], "v20.11.1\n");
  EXPECT_EQ(r["target"], "node");

  r = dispatch("run_diagnostic", {{"check", "git_config_get"}, {"target", "http.proxy"}});
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["output"], "");

  r = dispatch("run_diagnostic", {{"check", "which"}, {"target", "npm"}});
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["output"], redacted((bin_ / "npm").string()));
  r = dispatch("run_diagnostic", {{"check", "which"}, {"target", "uv"}});
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["output"], "");

  EXPECT_EQ(dispatch("run_diagnostic", {{"check", "version"}, {"target", "uv"}}),
            error_value("not_found", "uv was not found on PATH"));
}

TEST_F(SystemToolsTest, DiagnosticArgumentErrors) {
  const std::string program_rule =
      "target: a program name of 1 to 40 letters, digits, '.', '_' or '-', not a device name";
  const struct {
    json input;
    std::string message;
  } cases[] = {
      {{{"check", "rm"}},
       "check: one of which, version, npm_config_get, npm_ls_global, git_config_get, port_status"},
      {{{"check", 1}},
       "check: one of which, version, npm_config_get, npm_ls_global, git_config_get, port_status"},
      {{{"check", "which"}, {"target", 5}}, "target: a string"},
      {{{"check", "which"}}, program_rule},
      {{{"check", "which"}, {"target", "con"}}, program_rule},
      {{{"check", "which"}, {"target", "../bin/sh"}}, program_rule},
      {{{"check", "which"}, {"target", std::string(41, 'a')}}, program_rule},
      {{{"check", "version"}, {"target", "rustc"}},
       "target: a known tool, one of node, npm, git, python, python3, pip, uv, claude, codex, gemini, "
       "opencode, "
       "winget, brew"},
      {{{"check", "npm_config_get"}, {"target", "_authToken"}},
       "target: an npm config key, one of registry, prefix, cache, proxy, https-proxy, strict-ssl, fund, "
       "audit"},
      {{{"check", "git_config_get"}},
       "target: a git config key, one of core.autocrlf, core.longpaths, init.defaultBranch, pull.rebase, "
       "http.proxy, https.proxy, http.sslVerify"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::agent::tools::diag::run_diagnostic(c.input, ctx_), bad_args(c.message)) << c.input.dump();
  }
}

TEST_F(SystemToolsTest, DiagnosticCutAtItsLimitKeepsWhatWasPrinted) {
  write_program(bin_ / "node", "echo starting\nexec sleep 30\n");
  const auto r = tv4::agent::tools::diag::run_diagnostic({{"check", "version"}, {"target", "node"}}, ctx_,
                                                         milliseconds(300));
  EXPECT_EQ(r["timed_out"], true) << r.dump();
  EXPECT_EQ(r["exit_code"], nullptr);
  EXPECT_EQ(r["output"], "starting\n");
}

TEST(PortStatus, ListeningFreeAndBadPorts) {
  tv4::test::FakeHttpServer server([](const std::string&) { return std::string(); });
  EXPECT_EQ(tv4::agent::tools::diag::port_status(std::to_string(server.port())),
            (json{{"kind", "diagnostic"},
                  {"check", "port_status"},
                  {"port", server.port()},
                  {"state", "listening"}}));
  const auto free_port = tv4::test::free_loopback_port();
  EXPECT_EQ(tv4::agent::tools::diag::port_status(std::to_string(free_port))["state"], "free");
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"80a"},
        std::optional<std::string>{"0"}, std::optional<std::string>{"65536"},
        std::optional<std::string>{"-1"}}) {
    EXPECT_EQ(tv4::agent::tools::diag::port_status(bad), bad_args("target: a port number from 1 to 65535"))
        << bad.value_or("none");
  }
}

}  // namespace
