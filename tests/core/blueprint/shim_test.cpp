/*
 * Checks the shell launchers that write_command_shim generates for commands of an installed npm
 * package, comparing script and note text exactly. ShimBox lays out a sandbox on disk, a case
 * describes the command through manifest() and the files it names, and the writer gets the sandbox
 * root, the packages folder, the package name and the command name. Its result holds two
 * optionals: written, the path of the shim, and note, the text saying why a fallback or nothing
 * was used. The last two tests go one level up, through execute_action, to see how an install
 * reports the same notes.
 */
#include "blueprint/shim.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "blueprint/executor.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::blueprint;
using tv4::test::read_file;
using tv4::test::write_file;
namespace fs = std::filesystem;

// A sandbox (its path holds a quote) with a sandbox node and one installed package.
struct ShimBox {
  // Must stay the first member: root, packages and pkg are initialised from it in declaration
  // order.
  tv4::test::TempDir tmp;
  fs::path root = tmp / "it's sandbox";
  fs::path packages = root / "runtimes/node/packages";
  fs::path pkg = packages / "node_modules/tool";

  ShimBox() {
    fs::create_directories(pkg);
    fs::create_directories(root / "runtimes/node/bin");
    // The stub only has to exist and be executable, because the tests read the shim's text instead
    // of running it.
    write_file(root / "runtimes/node/bin/node", "#!/bin/sh\necho v20.1.0\n");
    fs::permissions(root / "runtimes/node/bin/node", fs::perms::owner_all);
  }
  // Pastes bin_json in as raw JSON, so a caller supplies its own quotes, and text such as null,
  // "x":1 can even add a second member.
  void manifest(const std::string& bin_json) const {
    write_file(pkg / "package.json", R"({"name":"tool","bin":)" + bin_json + "}");
  }
  // Uses the function under test to build expected text, which is sound only because
  // ShellSingleQuote pins its output with literals.
  std::string q(const fs::path& p) const { return shell_single_quote(p.string()); }
};

TEST(ShellSingleQuote, QuotesAndEmbeddedQuotes) {
  EXPECT_EQ(shell_single_quote("plain"), "'plain'");
  // A single-quoted shell word cannot contain a single quote, so the word is closed, the quote is
  // added inside double quotes and the word is reopened. The dollar sign and backticks stay
  // literal.
  EXPECT_EQ(shell_single_quote("it's $HOME `x`"), "'it'\"'\"'s $HOME `x`'");
  // Without the two quotes an empty argument would vanish from the command line.
  EXPECT_EQ(shell_single_quote(""), "''");
}

TEST(CommandShim, NodeScriptsAndPlainPrograms) {
  {
    ShimBox box;
    box.manifest(R"("./cli.js")");
    write_file(box.pkg / "cli.js", "console.log(1)\n");
    auto out = write_command_shim(box.root, box.packages, "tool", "tool");
    ASSERT_TRUE(out.written);
    EXPECT_FALSE(out.note);
    // The shim names the script by its resolved path, so the expected text needs canonical() as
    // well; the node paths below are compared as given.
    const fs::path target = fs::canonical(box.pkg / "cli.js");
    // The sandbox folder goes after $PATH, so programs the user already has win. The -x test runs
    // at each start and falls back to plain node if the sandbox binary has gone since.
    EXPECT_EQ(read_file(*out.written), "#!/bin/sh\nPATH=\"$PATH\":" + box.q(box.root / "runtimes/node/bin") +
                                           "\nNODE=" + box.q(box.root / "runtimes/node/bin/node") +
                                           "\n[ -x \"$NODE\" ] || NODE=node\nexec \"$NODE\" " +
                                           box.q(target) + " \"$@\"\n");
    EXPECT_EQ(tv4::test::file_mode(*out.written), 0755u);
  }
  {
    // Named entry among several; a shell script runs directly, a node shebang goes through node.
    ShimBox box;
    box.manifest(R"({"other":"x.js","tool":"bin/tool","tool-node":"bin/tool-node"})");
    write_file(box.pkg / "bin/tool", "#!/bin/sh\necho hi\n");
    // The shebang line ends in CR LF, so the interpreter must be recognised as node despite the
    // trailing CR.
    write_file(box.pkg / "bin/tool-node", "#!/usr/bin/env node\r\nconsole.log(1)\n");
    auto out = write_command_shim(box.root, box.packages, "tool", "tool");
    ASSERT_TRUE(out.written);
    EXPECT_TRUE(read_file(*out.written)
                    .ends_with("\nexec " + box.q(fs::canonical(box.pkg / "bin/tool")) + " \"$@\"\n"));
    // Only the command name changes here while the package stays the same, so the entry is looked
    // up by command name.
    out = write_command_shim(box.root, box.packages, "tool", "tool-node");
    ASSERT_TRUE(out.written);
    EXPECT_NE(read_file(*out.written).find("exec \"$NODE\" "), std::string::npos);
  }
  {
    // Without a sandbox node the system one (or plain "node") is used and PATH is left alone.
    ShimBox box;
    // Has to happen before the shim is written, because the PATH line depends on whether the
    // sandbox node exists at that moment.
    fs::remove(box.root / "runtimes/node/bin/node");
    box.manifest(R"({"tool":"cli.mjs"})");
    write_file(box.pkg / "cli.mjs", "x");
    auto out = write_command_shim(box.root, box.packages, "tool", "tool");
    ASSERT_TRUE(out.written);
    EXPECT_EQ(read_file(*out.written).find("PATH="), std::string::npos);
  }
}

TEST(CommandShim, UnreadableCommandsFallBackOrLeaveANote) {
  struct Case {
    const char* name;
    std::string bin_json;
    std::string reason;  // with {pj} for the package.json path
  };
  // A null bin counts as present but not a file name, unlike a missing bin, which is tested
  // further down. "lib/" is rejected as text, while "lib" is a good name that turns out to be a
  // directory, so its reason shows the resolved path.
  const Case cases[] = {
      {"leaves the folder", R"("../outside.js")",
       "the 'bin' entry '../outside.js' in {pj} points outside the package folder"},
      {"absolute", R"("/bin/sh")", "the 'bin' entry '/bin/sh' in {pj} points outside the package folder"},
      {"link out of the folder", R"("escape.js")",
       "the 'bin' entry 'escape.js' in {pj} points outside the package folder"},
      {"no bin", "null, \"x\":1", "the 'bin' entry in {pj} is not a file name"},
      {"no entry for the name", R"({"a":"a.js","b":"b.js"})", "{pj} has no 'bin' entry for 'tool'"},
      {"not a text", "42", "the 'bin' entry in {pj} is not a file name"},
      {"a directory name", R"("lib/")", "the 'bin' entry in {pj} is not a file name"},
      {"a directory", R"("lib")", "{pkg}/lib is not a file"},
  };
  for (const bool fallback_exists : {true, false}) {
    for (const auto& c : cases) {
      ShimBox box;
      box.manifest(c.bin_json);
      // Each round creates the fixtures of all cases. The file outside.js serves only as the
      // target of escape.js; the entry '../outside.js' points into node_modules, where no such
      // file exists, and is still refused for leaving the folder.
      fs::create_directories(box.pkg / "lib");
      write_file(box.tmp / "outside.js", "x");
      fs::create_symlink(box.tmp / "outside.js", box.pkg / "escape.js");
      const fs::path fallback = box.packages / "node_modules/.bin/tool";
      if (fallback_exists) write_file(fallback, "#!/bin/sh\n");
      auto out = write_command_shim(box.root, box.packages, "tool", "tool");
      std::string reason = c.reason;
      const fs::path pj = box.pkg / "package.json";
      // The lengths 4 and 5 are those of the two placeholders. One replacement is enough because
      // no reason holds a placeholder twice.
      if (auto at = reason.find("{pj}"); at != std::string::npos) reason.replace(at, 4, pj.string());
      if (auto at = reason.find("{pkg}"); at != std::string::npos)
        reason.replace(at, 5, fs::canonical(box.pkg).string());
      ASSERT_TRUE(out.note) << c.name;
      if (fallback_exists) {
        ASSERT_TRUE(out.written) << c.name;
        EXPECT_EQ(*out.note, "command shim for 'tool' starts " + fallback.string() +
                                 " because the package's own command could not be read (" + reason + ")")
            << c.name;
        // The fallback is started directly by its own path, not by a resolved one.
        EXPECT_TRUE(read_file(*out.written).ends_with("exec " + box.q(fallback) + " \"$@\"\n")) << c.name;
      } else {
        EXPECT_FALSE(out.written) << c.name;
        // Without a fallback the note names only the missing link, and the reason from the table
        // does not appear.
        EXPECT_EQ(*out.note, "no command shim was written for 'tool': " + fallback.string() + " is missing")
            << c.name;
      }
    }
  }
  // Unreadable and bin-less manifests, with the fallback link present.
  for (const bool has_manifest : {false, true}) {
    // The package folder exists in both rounds, so the first one fails on package.json itself.
    ShimBox box;
    const fs::path pj = box.pkg / "package.json";
    if (has_manifest) write_file(pj, R"({"name":"tool"})");
    const fs::path fallback = box.packages / "node_modules/.bin/tool";
    write_file(fallback, "#!/bin/sh\n");
    auto out = write_command_shim(box.root, box.packages, "tool", "tool");
    ASSERT_TRUE(out.note);
    const std::string reason = has_manifest ? pj.string() + " has no 'bin' entry"
                                            : pj.string() + " could not be read: No such file or directory";
    EXPECT_EQ(*out.note, "command shim for 'tool' starts " + fallback.string() +
                             " because the package's own command could not be read (" + reason + ")");
  }
}

TEST(CommandShim, RefusedNamesWriteNothing) {
  for (const char* name : {"a/b", "..", "", "tab\tname", "back\\slash"}) {
    ShimBox box;
    // Manifest and script are valid, which leaves the shim name as the only cause of a refusal.
    box.manifest(R"("cli.js")");
    write_file(box.pkg / "cli.js", "x");
    auto out = write_command_shim(box.root, box.packages, "tool", name);
    EXPECT_FALSE(out.written) << name;
    ASSERT_TRUE(out.note) << name;
    EXPECT_EQ(*out.note, std::string("no command shim was written for '") + name + "': invalid shim name '" +
                             name + "'");
    // The name is checked before the shims folder is created.
    EXPECT_FALSE(fs::exists(box.root / "shims"));
  }
}

TEST(InstallNpmPackageAction, OfflineOnlyRecordsTheInstall) {
  tv4::test::TempDir tmp;
  auto ctx = exec_context_new(tmp / "sandbox");
  ctx.offline = true;
  std::optional<std::string> last;
  bool shim = false;
  auto r = execute_action(
      "app", {InstallNpmPackage{.package = "@scope/pkg", .version = "2.1.0", .shim_name = "pkg"}}, ctx,
      tmp / "db", {}, last, {}, shim);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(
      *r,
      "install_npm_package: recorded @scope/pkg@2.1.0 (offline mode, registry=https://registry.npmjs.org)");
  // In the file name both '@' and '/' become '_', so @scope/pkg gives _scope_pkg. The comparison
  // is exact, including the two-space indent and the lack of a final line break.
  EXPECT_EQ(read_file(tmp / "sandbox/runtimes/node/packages/_scope_pkg.installed.json"), R"({
  "global": false,
  "mode": "offline_prepared",
  "package": "@scope/pkg@2.1.0",
  "registry": "https://registry.npmjs.org"
})");
  EXPECT_FALSE(shim);
}

TEST(InstallNpmPackageAction, ShimNotesReachTheMessageAndTheProgress) {
  tv4::test::TempDir tmp;
  const fs::path root = tmp / "sandbox";
  const fs::path npm = root / "runtimes/node/bin/npm";
  fs::create_directories(npm.parent_path());
  // The stub succeeds silently for "config" and otherwise treats its third argument as the
  // packages folder. It installs a package whose bin leaves its folder and creates no .bin link,
  // so neither the command nor the fallback is usable.
  write_file(npm,
             "#!/bin/sh\n[ \"$1\" = config ] && exit 0\nmkdir -p \"$3/node_modules/tool\"\n"
             "echo '{\"bin\":\"../x.js\"}' > \"$3/node_modules/tool/package.json\"\n");
  fs::permissions(npm, fs::perms::owner_all);
  auto ctx = exec_context_new(root);
  std::optional<std::string> last;
  bool shim = false;
  std::vector<std::string> progress;
  ProgressSink sink = [&](const std::string& l) { progress.push_back(l); };
  auto r = execute_action("app", {InstallNpmPackage{.package = "tool", .shim_name = "tool"}}, ctx, tmp / "db",
                          {}, last, sink, shim);
  // A shim that could not be written does not fail the install; it only adds a note.
  ASSERT_TRUE(r) << r.error();
  const std::string note = "no command shim was written for 'tool': " +
                           (root / "runtimes/node/packages/node_modules/.bin/tool").string() + " is missing";
  EXPECT_TRUE(r->starts_with("install_npm_package: installed tool in 0s")) << *r;
  EXPECT_TRUE(r->ends_with("; " + note)) << *r;
  EXPECT_FALSE(shim);
  // The same note goes to the sink as the last line, with the action's name in front.
  EXPECT_EQ(progress.back(), "install_npm_package: " + note);
}

}  // namespace
