// The real npm against a registry of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "blueprint/executor.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "npm_install/txn.hpp"
#include "runtime/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tv4::test::read_file;
using tv4::test::ScopedEnv;
using tv4::test::write_file;
namespace fs = std::filesystem;

// Tries to run the program with --version, so a missing tool leads to a skipped test and not a
// failed one.
bool on_path(const char* program) {
  return tv4::runtime::probe_command_output(tv4::runtime::CommandSpec(program).arg("--version")).has_value();
}

// The scripts text is pasted between the braces of the "scripts" object, so it must be bare JSON
// members or empty. cli.js prints its own version, which lets a test tell from the output which
// version really ran.
void write_version(const fs::path& pkgs, const std::string& version, const std::string& scripts) {
  const fs::path dir = pkgs / "tv4-hello" / version;
  fs::create_directories(dir);
  write_file(dir / "package.json", R"({"name":"tv4-hello","version":")" + version +
                                       R"(","bin":{"tv4-hello":"./cli.js"},"scripts":{)" + scripts + "}}");
  write_file(dir / "cli.js", "#!/usr/bin/env node\nconsole.log('hello from " + version + "');\n");
}

// Installs a good 1.0.0, then a 2.0.0 whose postinstall script exits with 3, and expects the
// second attempt to leave the files and the command as the first one made them.
TEST(RealNpm, InstallsRunsItsShimAndRollsBackABrokenUpgrade) {
  if (!on_path("npm") || !on_path("node") || !on_path("python3"))
    GTEST_SKIP() << "needs npm, node and python3";
  tv4::test::TempDir tmp;
  write_version(tmp / "pkgs", "1.0.0", "");
  write_version(tmp / "pkgs", "2.0.0", R"("postinstall":"exit 3")");

  auto server = tv4::runtime::spawn_command(tv4::runtime::CommandSpec("python3")
                                                .arg(TV4_SOURCE_DIR "/tests/core/npm_install/registry.py")
                                                .arg((tmp / "pkgs").string()));
  ASSERT_TRUE(server) << server.error();
  std::string first_line;
  // One deadline covers all the reads together, so slow partial output can't stretch the wait
  // beyond about 30 seconds.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // A chunk may end in the middle of a line, so chunks are joined until a newline shows that the
  // whole port number has arrived.
  while (first_line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::string chunk;
    if (server->stdout_receiver().take_until(chunk, deadline) != tv4::runtime::ChunkReceiver::Status::Chunk)
      break;
    first_line += chunk;
  }
  ASSERT_NE(first_line.find('\n'), std::string::npos) << "the registry did not start";
  // The server's first line is its port. Cutting at the newline also drops anything that came in
  // the same chunk after it.
  const std::string registry = "http://127.0.0.1:" + first_line.substr(0, first_line.find('\n'));

  // npm sees only our registry, a fresh home and cache, and no proxies.
  ScopedEnv home("HOME", (tmp / "home").string());
  // npm takes settings from npm_config_ variables, and these win over the user's npmrc files.
  ScopedEnv reg("npm_config_registry", registry + "/");
  ScopedEnv cache("npm_config_cache", (tmp / "npm-cache").string());
  ScopedEnv notifier("npm_config_update_notifier", "false");
  ScopedEnv fund("npm_config_fund", "false");
  // Passing nullopt takes the variable out of the environment. Both spellings are covered because
  // tools differ in which one they read, and a proxy could catch the requests meant for 127.0.0.1.
  ScopedEnv p1("HTTP_PROXY", std::nullopt), p2("HTTPS_PROXY", std::nullopt), p3("http_proxy", std::nullopt),
      p4("https_proxy", std::nullopt), p5("ALL_PROXY", std::nullopt), p6("all_proxy", std::nullopt);
  fs::create_directories(tmp / "home");
  // Puts the shared endpoint settings back on every way out, including a failed ASSERT, which
  // returns from the test early. It must be created before the settings are changed, since it
  // saves them when it is constructed.
  struct SettingsGuard {
    tv4::endpoints::EndpointSettings saved = tv4::endpoints::endpoint_settings();
    ~SettingsGuard() { tv4::endpoints::set_endpoint_settings(saved); }
  } guard;
  auto settings = guard.saved;
  settings.public_npm_registry = registry;
  tv4::endpoints::set_endpoint_settings(settings);

  const fs::path root = tmp / "sandbox";
  auto ctx = tv4::blueprint::exec_context_new(root);
  ctx.npm_idle_timeout = 120s;
  ctx.npm_total_timeout = 240s;
  ASSERT_TRUE(tv4::blueprint::ensure_sandbox_dirs(root));
  std::vector<std::string> progress;
  tv4::blueprint::ProgressSink sink = [&](const std::string& l) { progress.push_back(l); };
  // Runs a single install action through the same executor call for both versions. The shim
  // argument is an output that tells whether the command's shim was written.
  auto install = [&](const char* version, bool& shim) {
    std::optional<std::string> last;
    tv4::blueprint::InstallNpmPackage a{.package = "tv4-hello", .version = version, .shim_name = "tv4-hello"};
    return tv4::blueprint::execute_action("app", {a}, ctx, tmp / "snapshots.db", {}, last, sink, shim);
  };
  auto run_shim = [&] {
    return tv4::runtime::run_with_timeout(tv4::runtime::CommandSpec((root / "shims/tv4-hello").string()),
                                          30s);
  };

  bool shim = false;
  auto first = install("1.0.0", shim);
  ASSERT_TRUE(first) << first.error() << "\n" << testing::PrintToString(progress);
  // Only the start and the end of the message are compared, so the text after "in " is free to
  // differ from run to run.
  EXPECT_TRUE(first->starts_with("install_npm_package: installed tv4-hello@1.0.0 in ")) << *first;
  EXPECT_TRUE(first->ends_with("; shim: wrote " + (root / "shims/tv4-hello").string())) << *first;
  EXPECT_TRUE(shim);
  auto out = run_shim();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "hello from 1.0.0\n");
  const fs::path prefix = root / "runtimes/node/packages";
  // Taken after the good install, to be compared byte for byte once the upgrade has failed.
  const std::string lock_after_first = read_file(prefix / "package-lock.json");

  progress.clear();
  // Still true from the first install, so without this reset the later check could not speak for
  // the second one.
  shim = false;
  auto second = install("2.0.0", shim);
  ASSERT_FALSE(second);
  EXPECT_TRUE(
      second.error().message().starts_with("npm package installation failed for 'tv4-hello@2.0.0' (exit="))
      << second.error();
  // The number of removed entries depends on how far npm got, so the check stops just before it.
  EXPECT_TRUE(std::ranges::any_of(progress, [](const std::string& l) {
    return l.starts_with("restored the previous 1 package(s); removed ");
  })) << testing::PrintToString(progress);
  EXPECT_FALSE(shim);
  EXPECT_NE(read_file(prefix / "node_modules/tv4-hello/package.json").find("\"1.0.0\""), std::string::npos);
  EXPECT_EQ(read_file(prefix / "package-lock.json"), lock_after_first);
  // A transaction still pending would mean that part of the restore is left for a later install.
  EXPECT_FALSE(tv4::npm_install::txn_pending(prefix));
  // The shim from the first install must still work and reach the 1.0.0 code.
  out = run_shim();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_text, "hello from 1.0.0\n");
}

}  // namespace
