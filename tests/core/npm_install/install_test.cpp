/*
 * Runs package installs against a scripted npm in a temporary tree and compares the reported
 * lines, the errors and the files left on disk. An install first restores what an interrupted one
 * left behind, then sets the package and its dependencies aside and starts npm. Success discards
 * the set-aside copies; failure puts them back and removes what npm added. The scripts given to
 * fake_npm play npm's part, with $P as the prefix and $NM as its node_modules directory. The
 * NpmAction tests take the same route through execute_action, where the errors become user
 * messages.
 */
#include "npm_install/install.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "blueprint/behaviours.hpp"
#include "blueprint/executor.hpp"
#include "npm_fixture.hpp"
#include "npm_install/txn.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tv4::npm_install;
using tv4::test::entries;
using tv4::test::NpmSandbox;
using tv4::test::read_file;
using tv4::test::write_file;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Every request offers this registry, but it reaches npm's command line only when the npm config
// names no registry of the user's own.
constexpr const char* kMirror = "https://registry.npmjs.org";

// Builds a request with limits short enough for a test. A test that needs other limits changes
// them in the returned value before installing.
InstallRequest request(const NpmSandbox& box, std::string package, std::string pkg_spec,
                       bool global = false) {
  return InstallRequest{
      .sandbox_root = box.root(),
      .prefix = box.prefix(),
      .package = std::move(package),
      .pkg_spec = std::move(pkg_spec),
      .global = global,
      .registry = kMirror,
      .limits = {10s, 60s, 100ms, 1s},
      .npm_cache_dir = std::nullopt,
  };
}

struct Recorded {
  Strings lines;
  ProgressSink sink() {
    // The sink holds a pointer to this object, so a Recorded must stay alive and in place while an
    // install reports to it.
    return [this](const std::string& l) { lines.push_back(l); };
  }
  bool has(std::string_view line) const { return std::ranges::find(lines, line) != lines.end(); }
  bool has_prefix(std::string_view prefix) const {
    return std::ranges::any_of(lines, [&](const auto& l) { return l.starts_with(prefix); });
  }
};

TEST(InstallPackage, FailedFirstInstallRemovesWhatItAdded) {
  NpmSandbox box;
  box.add_package("keep", "1.0.0");
  write_file(box.prefix() / "package.json", R"({"dependencies":{"keep":"1.0.0"}})");
  // The script copies the manifest out first, because the transaction directory is gone by the
  // time install_package returns. Then it leaves packages, a command link and both lock files
  // behind, rewrites package.json and fails.
  box.fake_npm(R"(cp "$P/.tv4-npm-txn/txn.json" ")" + box.tmp("seen.json").string() + R"("
mkdir -p "$NM/newpkg" "$NM/dep-one" "$NM/@fresh/dep-two" "$NM/.bin"
ln -s ../newpkg/cli.js "$NM/.bin/newcmd"
echo '{"lockfileVersion":3}' > "$P/package-lock.json"
echo '{}' > "$NM/.package-lock.json"
echo '{"dependencies":{"keep":"1.0.0","newpkg":"1.0.0"}}' > "$P/package.json"
echo 'npm http fetch GET 200 https://registry.npmjs.org/newpkg 12ms' >&2
echo 'npm error code E404' >&2
echo 'npm error 404 Not Found' >&2
exit 1)");
  Recorded progress;
  auto r = install_package(request(box, "newpkg", "newpkg"), progress.sink());
  ASSERT_FALSE(r);
  const auto* exited = std::get_if<NpmExited>(&r.error());
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, 1);
  // The "npm http fetch" line is left out of the error text, so the actual errors are what the
  // user sees.
  EXPECT_EQ(exited->error_text, "npm error code E404\nnpm error 404 Not Found");

  // What the transaction recorded while npm ran.
  auto seen = manifest_from_json(read_file(box.tmp("seen.json")));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->before, Strings{"keep"});
  EXPECT_TRUE(seen->moved.empty());
  // One flag for each tracked file that existed before npm ran. Only package.json did, so undoing
  // restores that one and deletes the new lock files.
  EXPECT_EQ(seen->files, (std::array<bool, 3>{true, false, false}));
  EXPECT_FALSE(seen->bin.has_value());

  // newpkg, dep-one, @fresh/dep-two and the emptied @fresh scope.
  EXPECT_TRUE(progress.has("nothing was installed before; removed 4 partly installed entr(ies)"));
  // The .bin directory and the hidden lock file are gone as well, although the count of 4 above
  // does not include them.
  EXPECT_EQ(entries(box.nm()), Strings{"keep"});
  EXPECT_EQ(read_file(box.prefix() / "package.json"), R"({"dependencies":{"keep":"1.0.0"}})");
  EXPECT_FALSE(fs::exists(box.prefix() / "package-lock.json"));
  EXPECT_FALSE(fs::exists(txn_dir(box.prefix())));
}

TEST(InstallPackage, SuccessClosesTheTransactionAndForwardsOutput) {
  NpmSandbox box;
  box.add_package("tool", "1.0.0", {{"dep-a", "^1"}});
  box.add_package("dep-a", "1.0.0");
  // 50 output lines (blank ones between them), then 2 MB unpacked silently.
  box.fake_npm(R"(i=1; while [ $i -le 50 ]; do echo "   line $i  "; echo; i=$((i+1)); done
mkdir -p "$NM/tool"; echo '{"name":"tool","version":"2.0.0"}' > "$NM/tool/package.json"
head -c 2000000 /dev/zero > "$NM/tool/blob"
sleep 2.5
exit 0)");
  auto req = request(box, "tool", "tool@2.0.0");
  req.limits = {4s, 60s, 100ms, 1s};  // reports every second; the quiet spell stays well below the limit
  Recorded progress;
  auto r = install_package(req, progress.sink());
  ASSERT_TRUE(r) << r.error().index();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_EQ(box.version_of("tool"), "2.0.0");
  EXPECT_FALSE(fs::exists(box.nm() / "dep-a"));  // set aside and not put back: npm owns it now
  EXPECT_FALSE(fs::exists(txn_dir(box.prefix())));

  Strings forwarded;
  // Keeps npm's own lines and leaves out the installer's messages, which do not begin with "line
  // ".
  for (const auto& l : progress.lines) {
    if (l.starts_with("line ")) forwarded.push_back(l);
  }
  ASSERT_EQ(forwarded.size(), 40u);
  EXPECT_EQ(forwarded.front(), "line 1");
  EXPECT_EQ(forwarded.back(), "line 40");
  // The blob's 2,000,000 bytes show as "2.0 MB", so the figure uses decimal megabytes. The elapsed
  // time is not compared because it depends on the machine.
  EXPECT_TRUE(std::ranges::any_of(progress.lines, [](const std::string& l) {
    return l.starts_with("npm install tool@2.0.0: still running (") &&
           l.find("), 2.0 MB downloaded or unpacked, no activity for ") != std::string::npos;
  })) << testing::PrintToString(progress.lines);
}

TEST(InstallPackage, CommandLineAndRegistryChoice) {
  struct Case {
    const char* name;
    bool global;
    std::string answer;
    bool adds_registry;
  };
  // The answer is what the scripted npm prints when asked for its registry. The public registry is
  // recognised in any case and with extra slashes, and like an empty answer it means that the user
  // has chosen none.
  const Case cases[] = {
      {"public root, trailing slash, any case", false, "HTTPS://Registry.NPMJS.org//", true},
      {"no answer", false, "", true},
      {"a registry of the user's own", false, "https://npm.example.internal/", false},
      {"global install", true, "https://registry.npmjs.org/", true},
  };
  for (const auto& c : cases) {
    NpmSandbox box;
    box.fake_npm("exit 0", c.answer);
    Recorded progress;
    auto r = install_package(request(box, "@scope/tool", "@scope/tool@1.2.3", c.global), progress.sink());
    ASSERT_TRUE(r) << c.name;
    const std::string p = box.prefix().string();
    // The whole argument list is compared, order included. A global install keeps the same prefix
    // and only adds two flags at the end.
    Strings expected = {"install", "--prefix", p};
    if (c.adds_registry) expected.insert(expected.end(), {"--registry", kMirror});
    expected.insert(expected.end(), {"@scope/tool@1.2.3", "--loglevel=http"});
    if (c.global) expected.insert(expected.end(), {"--no-audit", "--no-fund"});
    EXPECT_EQ(box.install_calls(), std::vector<Strings>{expected}) << c.name;
    // The registry question comes before the install and names the same prefix, so both calls work
    // with the same project config.
    EXPECT_EQ(box.calls().front(), (Strings{"config", "get", "registry", "--prefix", p})) << c.name;
    EXPECT_TRUE(progress.has(
        c.adds_registry ? "npm registry: https://registry.npmjs.org (regional mirror; no registry of "
                          "your own is set)"
                        : "npm registry: the one set in your npm config"))
        << c.name;
  }
}

TEST(InstallPackage, RefusesNamesNpmCouldMisread) {
  // npm would take some of these for options and others for paths; the rest lack a name, start
  // with a dot or contain a blank.
  for (const char* name : {"-g", "--registry=http://x", "../escape", "@scope", ".hidden", "two words", ""}) {
    NpmSandbox box;
    box.fake_npm("exit 0");
    auto r = install_package(request(box, name, name), {});
    ASSERT_FALSE(r) << name;
    const auto* refused = std::get_if<NotStarted>(&r.error());
    ASSERT_NE(refused, nullptr) << name;
    EXPECT_EQ(refused->reason, fmt::format("'{}' is not a valid npm package name", name));
    // Not even the registry was asked for, so the name is checked before npm is started for
    // anything.
    EXPECT_TRUE(box.calls().empty()) << name;
  }
}

TEST(InstallPackage, CrashLeftoverIsRestoredBeforeTheNextInstall) {
  NpmSandbox box;
  box.add_package("tool", "1.0.0");
  // A crash in the middle of an install: set aside, half replaced, never restored.
  ASSERT_TRUE(prepare_txn(box.prefix(), "tool"));
  // prepare_txn has already moved the old tool away, so these directories act as the unfinished
  // output of the crashed run. The new tool gives way to the restored one, while half-done was not
  // there before and is removed, which makes the single removal in the message.
  fs::create_directories(box.nm() / "tool");
  fs::create_directories(box.nm() / "half-done");
  // The next install of another package sees the old tool back.
  box.fake_npm(R"(cat "$NM/tool/package.json" > ")" + box.tmp("seen-tool.json").string() + R"("
mkdir -p "$NM/other"; exit 0)");
  Recorded progress;
  auto r = install_package(request(box, "other", "other"), progress.sink());
  ASSERT_TRUE(r);
  ASSERT_FALSE(progress.lines.empty());
  // The message has to be the first line, because the restore comes before any work for the new
  // package.
  EXPECT_EQ(progress.lines.front(),
            "interrupted earlier install: restored the previous 1 package(s); removed 1 partly installed "
            "entr(ies)");
  EXPECT_NE(read_file(box.tmp("seen-tool.json")).find("\"1.0.0\""), std::string::npos);
  EXPECT_EQ(entries(box.nm()), (Strings{"other", "tool"}));
}

TEST(InstallPackage, ItemThatCannotBeRestoredBlocksLaterInstalls) {
  NpmSandbox box;
  box.add_package("@scope/pkg", "1.0.0");
  // npm leaves a plain file where the scope directory was: the package cannot go back.
  box.fake_npm(R"(rm -rf "$NM/@scope"; echo x > "$NM/@scope"; exit 1)");
  Recorded first;
  auto r = install_package(request(box, "@scope/pkg", "@scope/pkg@2.0.0"), first.sink());
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<NpmExited>(r.error()));
  EXPECT_TRUE(
      first.has("nothing was installed before; removed 0 partly installed entr(ies); 1 item(s) could not be "
                "restored yet "
                "(retried at the next install)"));
  // The transaction stays on disk, since it holds the only copy of the package that could not go
  // back.
  EXPECT_TRUE(txn_pending(box.prefix()));

  Recorded second;
  r = install_package(request(box, "other", "other"), second.sink());
  ASSERT_FALSE(r);
  const auto* refused = std::get_if<NotStarted>(&r.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(
      refused->reason,
      "an earlier install could not be fully undone yet (a file may be in use); close the programs that use "
      "it and try again");
  EXPECT_TRUE(second.has_prefix("interrupted earlier install: "));
  // The one call is from the first attempt; npm was not started while the old transaction was
  // open.
  EXPECT_EQ(box.install_calls().size(), 1u);

  // Once the obstacle is gone the retry puts the package back and npm runs.
  fs::remove(box.nm() / "@scope");
  // The script no longer wrecks the scope directory, so the restored package is still there to be
  // checked after the run.
  box.fake_npm("exit 0");
  Recorded third;
  r = install_package(request(box, "other", "other"), third.sink());
  ASSERT_TRUE(r);
  EXPECT_TRUE(third.has_prefix("interrupted earlier install: restored the previous 1 package(s)"));
  EXPECT_EQ(box.version_of("@scope/pkg"), "1.0.0");
  EXPECT_FALSE(txn_pending(box.prefix()));
}

TEST(InstallPackage, UnpreparableTransactionStillInstallsWithAWarning) {
  NpmSandbox box;
  box.add_package("tool", "1.0.0");
  fs::create_directories(box.nm() / ".bin");
  // The manifest is JSON text, and the byte 0xff is not valid UTF-8, although a Linux file name
  // may contain it.
  write_file(box.nm() / ".bin" / "bad\xff", "x");  // a name the manifest cannot hold
  box.fake_npm("exit 0");
  Recorded progress;
  auto r = install_package(request(box, "tool", "tool"), progress.sink());
  // Failing to prepare the transaction costs the ability to undo, not the install itself.
  ASSERT_TRUE(r);
  EXPECT_TRUE(progress.has_prefix("could not set the installed tool aside ("));
  EXPECT_TRUE(std::ranges::any_of(progress.lines, [](const std::string& l) {
    return l.ends_with("); a failed install cannot be undone");
  }));
  EXPECT_EQ(box.install_calls().size(), 1u);
  EXPECT_EQ(box.version_of("tool"), "1.0.0");  // nothing was moved
  EXPECT_FALSE(fs::exists(txn_dir(box.prefix())));
}

TEST(NpmErrorText, KeepsTheLastThirtyLinesWithoutHttpChatter) {
  std::string err;
  for (int i = 1; i <= 40; ++i) err += fmt::format("npm error line {}\n", i);
  // One http line goes in front and an indented one with a carriage return at the end. Neither may
  // count: of the 40 error lines the last 30 are kept, 11 to 40, and the header speaks of 10
  // earlier ones.
  err.insert(0, "npm http fetch GET 200 https://r/x 5ms\n");
  err += "   npm http fetch GET 404 https://r/y 7ms\r\n";
  std::string expected = "… (10 earlier lines)\n";
  for (int i = 11; i <= 40; ++i) expected += fmt::format("npm error line {}{}", i, i < 40 ? "\n" : "");
  EXPECT_EQ(npm_error_text(err), expected);

  // Carriage returns and the final line break are dropped as well.
  EXPECT_EQ(npm_error_text("a\r\nnpm http x\nb\n"), "a\nb");
  EXPECT_EQ(npm_error_text(""), "");
}

// The action maps npm's stops onto its messages.
class NpmAction : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so box must come before ctx, which
  // uses its root.
  NpmSandbox box;
  tv4::blueprint::ExecContext ctx = tv4::blueprint::exec_context_new(box.root());
  Recorded progress;

  // Runs one action and returns its result. The values passed for last and shim are not looked at
  // by these tests.
  std::expected<std::string, tv4::blueprint::BlueprintError> run(tv4::blueprint::InstallNpmPackage a) {
    std::optional<std::string> last;
    bool shim = false;
    tv4::blueprint::ProgressSink sink = progress.sink();
    return tv4::blueprint::execute_action("app", {a}, ctx, box.tmp("snapshots.db"), {}, last, sink, shim);
  }
};

TEST_F(NpmAction, TimedOutUpgradeBringsBackThePackageAndItsDependencies) {
  // gone-dep is declared but never installed, so there is nothing to set aside for it. The
  // package, dep-a and the optional opt-c make the 3 restored packages; unrelated is not a
  // dependency and must stay untouched.
  box.add_package("tool", "1.0.0", {{"dep-a", "^1"}, {"gone-dep", "^1"}}, {{"opt-c", "^1"}});
  box.add_package("dep-a", "1.0.0");
  box.add_package("opt-c", "1.0.0");
  box.add_package("unrelated", "3.0.0");
  fs::create_directories(box.nm() / ".bin");
  fs::create_symlink("../tool/cli.js", box.nm() / ".bin" / "tool");
  write_file(box.nm() / ".bin" / "plain", "#!/bin/sh\n");
  write_file(box.prefix() / "package-lock.json", "old lock");
  // npm half-writes the new version, drops the link, then keeps talking past the overall limit.
  box.fake_npm(R"(mkdir -p "$NM/tool" "$NM/.tool-Xy12ab" "$NM/dep-a"
echo '{"name":"tool","version":"2.0.0"}' > "$NM/tool/package.json"
rm -f "$NM/.bin/tool"; echo 'new lock' > "$P/package-lock.json"
while :; do echo working; sleep 0.1; done)");
  // The script keeps printing, so it is never idle and only the overall limit can end it. The 1500
  // ms appear as "1s" in the message because the time is cut to whole seconds.
  ctx.npm_total_timeout = 1500ms;
  ctx.npm_kill_grace = 1s;
  auto r = run({.package = "tool", .version = "2.0.0"});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "npm install of 'tool@2.0.0' was stopped: not finished after 1s. Nothing was changed: the previous "
      "version, if any, is still installed");
  // The one removed entry is the temporary .tool-Xy12ab directory. The half-written tool and dep-a
  // are replaced by the old copies and are not counted as removed.
  EXPECT_TRUE(progress.has("restored the previous 3 package(s); removed 1 partly installed entr(ies)"));
  EXPECT_EQ(box.version_of("tool"), "1.0.0");
  EXPECT_EQ(box.version_of("dep-a"), "1.0.0");
  EXPECT_EQ(box.version_of("opt-c"), "1.0.0");
  EXPECT_EQ(box.version_of("unrelated"), "3.0.0");
  EXPECT_EQ(entries(box.nm()), (Strings{".bin", "dep-a", "opt-c", "tool", "unrelated"}));
  // The script deleted this link. Its target text is read without following it, so cli.js does not
  // have to exist.
  EXPECT_EQ(fs::read_symlink(box.nm() / ".bin" / "tool"), "../tool/cli.js");
  EXPECT_EQ(read_file(box.nm() / ".bin" / "plain"), "#!/bin/sh\n");
  EXPECT_EQ(read_file(box.prefix() / "package-lock.json"), "old lock");
}

TEST_F(NpmAction, SilentRunStopsWithNoProgress) {
  // This npm neither prints nor writes anything, so the idle limit of one second ends it long
  // before the sleep does.
  box.fake_npm("sleep 30");
  ctx.npm_idle_timeout = 1000ms;
  // Activity is sampled every 100 ms, which is fine enough to notice the one-second limit soon
  // after it passes.
  ctx.npm_activity_interval = 100ms;
  ctx.npm_kill_grace = 1s;
  auto r = run({.package = "tool"});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "npm install of 'tool' was stopped: no download or unpack activity for 1s. Nothing was changed: the "
      "previous version, if any, is still installed");
}

TEST_F(NpmAction, FailuresAndRefusalsKeepTheirTexts) {
  box.fake_npm("echo 'npm error boom' >&2; exit 7");
  // An empty version counts as none: the message names 'tool' and not 'tool@'.
  auto r = run({.package = "tool", .version = ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "npm package installation failed for 'tool' (exit=7): npm error boom");

  r = run({.package = "-g"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "npm install of '-g' was not started: '-g' is not a valid npm package name");

  // npm cannot be started at all: a runtime error, and the package set aside comes back.
  box.add_package("tool", "1.0.0");
  // Without the sandbox's npm the program would be looked up in PATH, so PATH is pointed at a
  // place without programs to keep an installed npm from being found.
  fs::remove(box.root() / "runtimes/node/bin/npm");
  tv4::test::ScopedEnv path("PATH", box.tmp("no-programs-here").string());
  // Lines from the two runs above must not satisfy the check on the restore message.
  progress.lines.clear();
  r = run({.package = "tool"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tv4::blueprint::BlueprintError::Kind::Runtime);
  EXPECT_TRUE(r.error().message().starts_with("runtime execution error: failed to spawn process 'npm'"))
      << r.error();
  // The package is set aside before npm is started, so a failed start has to put it back just like
  // a failed install.
  EXPECT_TRUE(progress.has("restored the previous 1 package(s); removed 0 partly installed entr(ies)"));
  EXPECT_EQ(box.version_of("tool"), "1.0.0");
}

}  // namespace
