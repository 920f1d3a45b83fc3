/*
 * Runs blueprint actions on real files, shell scripts and loopback HTTP servers inside a temporary
 * directory, and compares messages and file contents exactly. Most tests build a Sandbox, whose
 * run passes one action to execute_action together with the context, the database path and the
 * snapshot state, so later runs in a test see what earlier ones left. Fake tools are found through
 * a PATH set for the test, and files served locally take the place of real downloads. The endpoint
 * settings are global to the process, so tests that change them restore them through a guard.
 */
#include "blueprint/behaviours.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "blueprint/download.hpp"
#include "blueprint/executor.hpp"
#include "blueprint/provision.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "http_fixture.hpp"
#include "runtime/process.hpp"
#include "shell_path/shell_path.hpp"
#include "snapshot_store/store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::blueprint;
using tv4::test::LoopbackHttpServer;
using tv4::test::read_file;
using tv4::test::ScopedEnv;
using tv4::test::TempDir;
using tv4::test::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates missing parent directories and sets mode 0700, since a script must be executable to be
// started as a tool. body is the script without its first line and final line feed.
void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

// One sandbox, one context, the executor's entry point.
struct Sandbox {
  // tmp must stay the first member: root, db and ctx are derived from it in this order, and it is
  // destroyed last.
  TempDir tmp;
  fs::path root = tmp / "sandbox";
  fs::path db = tmp / "state/snapshots.db";
  ExecContext ctx = exec_context_new(root);
  std::vector<std::string> progress;
  std::optional<std::string> last_snapshot;
  bool shim_written = false;

  Sandbox() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and can't be
    // used in a constructor.
    EXPECT_TRUE(ensure_sandbox_dirs(root));
    // HOME points into the temporary directory, so "${HOME}" in an action resolves there and not
    // to the home of whoever runs the tests.
    ctx.vars["HOME"] = (tmp / "home").string();
    ctx.vars["SANDBOX_HOME"] = root.string();
    fs::create_directories(tmp / "home");
  }
  std::expected<std::string, BlueprintError> run(BlueprintActionKind action,
                                                 const std::vector<std::string>& targets = {}) {
    // The sink appends to progress, and execute_action stores a new snapshot's id in
    // last_snapshot; the end-to-end test reads both.
    ProgressSink sink = [this](const std::string& l) { progress.push_back(l); };
    return execute_action("demo-app", action, ctx, db, targets, last_snapshot, sink, shim_written);
  }
  fs::path home(std::string_view rel) const { return tmp / "home" / rel; }
};

// A tool on PATH is recorded as the system one only if it runs with status 0: git does, uv does
// not and is reported as None. The action succeeds in both cases.
TEST(EnsureRuntimeAction, SystemToolsAndTheirRecord) {
  Sandbox box;
  write_script(box.tmp / "bin/git", "exit 0");
  write_script(box.tmp / "bin/uv", "exit 1");  // answers, but not with status 0
  // The scripts' directory comes first, so they hide any git or uv installed on the machine.
  ScopedEnv path("PATH", (box.tmp / "bin").string() + ":/usr/bin:/bin");
  const std::string dir = (box.root / "runtimes/mingit").string();

  auto r = box.run({EnsureRuntime{tv4::runtime::RuntimeKind::Mingit, "2.40"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ensure_runtime: prepared Mingit in " + dir + " (system=Some(\"git\"), mirror=global)");
  // Compared as whole text, so key order, indentation and the default addresses are fixed too.
  EXPECT_EQ(read_file(box.root / "runtimes/mingit/.tv4-runtime.json"), R"({
  "detected_system_bin": "git",
  "min_version": "2.40",
  "mirror_region": "global",
  "node_dist_mirror": "https://nodejs.org/dist",
  "npm_registry": "https://registry.npmjs.org",
  "runtime": "mingit",
  "tv4_asset_base": "https://download.tolvane.com"
})");

  r = box.run({EnsureRuntime{tv4::runtime::RuntimeKind::Uv, std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ensure_runtime: prepared Uv in " + (box.root / "runtimes/uv").string() +
                    " (system=None, mirror=global)");

  // Offline, the same git script is still on PATH but is not recorded. The region "ru-RU" is
  // shortened to "ru" in the message.
  box.ctx.offline = true;
  box.ctx.mirror_region = "ru-RU";
  r = box.run({EnsureRuntime{tv4::runtime::RuntimeKind::Mingit, std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "ensure_runtime: prepared Mingit in " + dir + " (system=None, mirror=ru)");
  // This run wrote over the record of the first one: the min_version of "2.40" is now null.
  auto record = nlohmann::json::parse(read_file(box.root / "runtimes/mingit/.tv4-runtime.json"));
  EXPECT_TRUE(record["detected_system_bin"].is_null());
  EXPECT_TRUE(record["min_version"].is_null());
}

// A Node.js too old for the entry: the error names the version needed, the
// one found and where, and why no newer one could be had.
TEST(EnsureRuntimeAction, TooOldNodeSaysWhatWasNeededAndFound) {
  Sandbox box;
  write_script(box.tmp / "bin/node", "echo v20.20.2");
  // PATH holds nothing but the fake node, version 20.20.2, which is below the 22.16.0 asked for.
  ScopedEnv path("PATH", (box.tmp / "bin").string());
  const std::string found = "found v20.20.2 at " + (box.tmp / "bin/node").string();
  // The search may find a Node.js outside PATH as well; a new enough one would make the action
  // succeed, so the test can't run on such a machine.
  if (tv4::shell_path::find_node_binary("22.16.0")) GTEST_SKIP() << "a new enough Node.js is installed here";

  box.ctx.offline = true;
  auto r = box.run({EnsureRuntime{tv4::runtime::RuntimeKind::Node, "22.16.0"}});
  ASSERT_FALSE(r);
  // The wanted version loses its zero patch number in the text: "22.16.0" reads "22.16".
  EXPECT_EQ(r.error().message(), "Node.js 22.16 or newer is needed; " + found +
                                     "; none can be downloaded: no network connection (offline mode)");

  // Online, with a release list that is not there.
  LoopbackHttpServer dist(tv4::test::serve_files({}));
  // Puts the saved settings back when the test ends, including when an ASSERT returns early.
  struct SettingsGuard {
    tv4::endpoints::EndpointSettings saved = tv4::endpoints::endpoint_settings();
    ~SettingsGuard() { tv4::endpoints::set_endpoint_settings(saved); }
  } guard;
  auto settings = guard.saved;
  settings.public_node_site = "http://127.0.0.1:" + std::to_string(dist.port());
  tv4::endpoints::set_endpoint_settings(settings);
  box.ctx.offline = false;
  r = box.run({EnsureRuntime{tv4::runtime::RuntimeKind::Node, "22.16.0"}});
  ASSERT_FALSE(r);
  const std::string text = r.error().message();
  // rfind with position 0 matches only at the start, so this checks a prefix; the rest of the
  // message depends on the HTTP error, of which only the status 404 is checked below.
  EXPECT_EQ(text.rfind("Node.js 22.16 or newer is needed; " + found +
                           "; downloading one failed: could not read the Node.js release list: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("404"), std::string::npos) << text;
}

// Covers the routes that need no direct download: package managers, editor extensions and an empty
// URL. The expected texts hold on systems other than Windows.
TEST(DownloadAssetAction, AlternativesAndSkips) {
  Sandbox box;
  // Answers the --version probe with status 0 and leaves at once; any other call writes its
  // arguments to editor.args, one per line.
  write_script(box.tmp / "bin/good-editor", "[ \"$1\" = --version ] && exit 0; printf '%s\\n' \"$@\" > '" +
                                                (box.tmp / "editor.args").string() + "'");
  // Passes the probe but fails the install, with spaces around its error text; the expected
  // message has them trimmed.
  write_script(box.tmp / "bin/bad-editor",
               "[ \"$1\" = --version ] && exit 0; echo '  no such extension ' >&2; exit 1");
  ScopedEnv path("PATH", (box.tmp / "bin").string() + ":/usr/bin:/bin");
  struct Case {
    DownloadAsset action;
    bool offline;
    std::string expected;  // the message, or the error text
  };
  // The rows show which field wins. A winget id comes before a URL, but one of blanks only counts
  // as absent, so the next row falls through to the msstore id. A missing editor is reported as a
  // success, while an editor that fails is an error. Offline, the package manager step is skipped
  // before its id is named.
  const Case cases[] = {
      {{.url = "https://x/y", .dest = "${HOME}/y", .winget_id = "Vendor.Tool"},
       false,
       "download_asset: skipped Windows winget package Vendor.Tool on non-Windows"},
      {{.winget_id = "  ", .msstore_id = "9NBLGGH"},
       false,
       "download_asset: skipped msstore package 9NBLGGH on non-Windows"},
      {{.vscode_extension_id = "pub.ext", .editor_cli = "tv4-no-such-editor"},
       false,
       "download_asset: editor CLI 'tv4-no-such-editor' not found on PATH; calibrated settings for pub.ext"},
      {{.vscode_extension_id = " pub.ext ", .editor_cli = "good-editor"},
       false,
       "download_asset: installed VS Code extension pub.ext"},
      {{.vscode_extension_id = "pub.ext", .editor_cli = "bad-editor"},
       false,
       "asset download failed from 'vscode:pub.ext': bad-editor --install-extension failed: no such "
       "extension"},
      {{.winget_id = "Vendor.Tool"}, true, "download_asset: skipped package-manager step in offline mode"},
      {{.url = "", .dest = "${HOME}/y"}, false, "download_asset: no direct URL asset required"},
  };
  for (const auto& c : cases) {
    box.ctx.offline = c.offline;
    auto r = box.run({c.action});
    // Successes and failures share one column, so the text alone has to tell them apart.
    EXPECT_EQ(r ? *r : r.error().message(), c.expected);
  }
  // The probe exits before it writes, so the file holds the install call alone. The id " pub.ext "
  // arrives without its blanks.
  EXPECT_EQ(read_file(box.tmp / "editor.args"), "--install-extension\npub.ext\n--force\n");
}

// Direct downloads from HTTP, from file URLs and from the offline cache, with the cases that must
// write nothing.
TEST(DownloadAssetAction, DirectDownloads) {
  Sandbox box;
  // Both lines are 10 bytes with their line feeds, which gives the 20 bytes in the first expected
  // message.
  const std::string payload = "#!/bin/sh\necho tool\n";
  const std::string digest = sha256_hex(payload);
  LoopbackHttpServer server(tv4::test::serve_files({{"/tool.sh", payload}, {"/empty", ""}}));
  write_file(box.tmp / "local.txt", "local bytes");
  // Offline, the action looks in the sandbox's cache directory for the file name that ends the
  // URL, here cached.bin.
  write_file(box.root / "cache/cached.bin", "from the cache");
  // Three failing rows aim at this file, so its old content shows whether a failed download
  // changes the target.
  write_file(box.home("keep.txt"), "old content");
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    DownloadAsset action;
    bool offline;
    std::string expected;
  };
  // The first row shows that a digest matches whatever its letter case and leading blanks. A
  // winget id that would win online is ignored when a cached file can serve the URL. An empty body
  // is a failure even with status 200, and a script without a digest is refused both in the home
  // and in the sandbox's own cache, while the plain text file passes without one.
  const Case cases[] = {
      {"loopback with an upper-case digest",
       {.url = server.url("/tool.sh"), .dest = "${HOME}/bin/tool.sh", .sha256 = "  " + upper},
       false,
       "download_asset: wrote 20 bytes to " + box.home("bin/tool.sh").string()},
      {"file URL",
       {.url = "file://" + (box.tmp / "local.txt").string(), .dest = "${HOME}/local.txt"},
       false,
       "download_asset: wrote 11 bytes to " + box.home("local.txt").string()},
      {"offline from the cache, winget ignored",
       {.url = "https://example.invalid/cached.bin", .dest = "${HOME}/cached.bin", .winget_id = "X.Y"},
       true,
       "download_asset: wrote 14 bytes to " + box.home("cached.bin").string()},
      {"offline without a cache file",
       {.url = "https://example.invalid/keep.txt", .dest = "${HOME}/keep.txt"},
       true,
       "asset download failed from 'https://example.invalid/keep.txt': downloaded 0 bytes"},
      {"empty body",
       {.url = server.url("/empty"), .dest = "${HOME}/keep.txt"},
       false,
       "asset download failed from '" + server.url("/empty") + "': downloaded 0 bytes"},
      {"checksum mismatch",
       {.url = server.url("/tool.sh"), .dest = "${HOME}/keep.txt", .sha256 = std::string(64, '0')},
       false,
       "asset sha256 mismatch for '" + box.home("keep.txt").string() + "': expected " + std::string(64, '0') +
           ", got " + digest},
      {"program without a digest",
       {.url = server.url("/tool.sh"), .dest = "${HOME}/bin/other.sh"},
       false,
       "asset download failed from '" + server.url("/tool.sh") +
           "': a program download must carry a sha256 checksum; nothing was written"},
      {"into the sandbox cache without a digest",
       {.url = server.url("/tool.sh"), .dest = "${SANDBOX_HOME}/cache/tool"},
       false,
       "asset download failed from '" + server.url("/tool.sh") +
           "': a program download must carry a sha256 checksum; nothing was written"},
  };
  for (const auto& c : cases) {
    box.ctx.offline = c.offline;
    auto r = box.run({c.action});
    EXPECT_EQ(r ? *r : r.error().message(), c.expected) << c.name;
  }
  EXPECT_EQ(read_file(box.home("bin/tool.sh")), payload);
  EXPECT_EQ(read_file(box.home("cached.bin")), "from the cache");
  EXPECT_EQ(read_file(box.home("keep.txt")), "old content");  // no failure touched it
  // A refused program must not be left behind, not even as a file that nothing uses.
  EXPECT_FALSE(fs::exists(box.home("bin/other.sh")));
  EXPECT_FALSE(fs::exists(box.root / "cache/tool"));
}

// Without a source path the sandbox is searched, and the copy under runtimes is taken although
// shims holds a tool of the same name.
TEST(SyncPortableBinAction, CandidatesInOrder) {
  Sandbox box;
  write_script(box.root / "shims/tool", "echo shim");
  write_script(box.root / "runtimes/uv/tool", "echo uv");
  // Mode 0510 is unlikely to arise by default, so finding it on the destination proves that the
  // source's permissions were carried over.
  fs::permissions(box.root / "runtimes/uv/tool",
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec);
  const fs::path dest = box.home("bin/tool");

  auto r = box.run({SyncPortableBin{"tool", "${HOME}/bin", std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            "sync_portable_bin: synced " + (box.root / "runtimes/uv/tool").string() + " -> " + dest.string());
  EXPECT_EQ(read_file(dest), "#!/bin/sh\necho uv\n");
  EXPECT_EQ(tv4::test::file_mode(dest), 0510u);

  write_script(box.tmp / "elsewhere/tool", "echo own");
  // A source path that is given wins over the sandbox's copies. "${HOME}/.." is the temporary
  // directory, so the path leads to the script just written. The destination, read-only for its
  // owner since the first run, is replaced all the same.
  r = box.run({SyncPortableBin{"tool", "${HOME}/bin", "${HOME}/../elsewhere/tool"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dest), "#!/bin/sh\necho own\n");

  // With no candidate in the sandbox and no source path the action fails and names the tool.
  r = box.run({SyncPortableBin{"missing", "${HOME}/bin", std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "portable binary 'missing' not found in sandbox or source path");
}

// Patching must be repeatable: a second run finds every entry in place, says so and leaves the
// bytes alone.
TEST(PatchActions, ApplyThenFindEverythingInPlace) {
  Sandbox box;
  write_file(box.home("settings.json"), "{\n  // mine\n  \"theme\": \"light\"\n}\n");
  write_file(box.home("config.toml"), "# keep\n[ui]\ntheme = \"light\"\n");
  // JSON entries are addressed by slash paths, TOML and YAML ones by dotted paths, so the same
  // kind of change needs two sets.
  const PatchSet entries{PatchSet::Object{{"/editor/fontSize", 14u}, {"/telemetry", false}}};
  const PatchSet toml_entries{PatchSet::Object{{"ui.font_size", 14u}, {"ui.telemetry", false}}};
  struct Case {
    BlueprintActionKind action;
    std::string file;
  };
  // config.yaml is not written beforehand, so its row also covers a target that has to be created.
  const Case cases[] = {
      {{PatchJsonc{"${HOME}/settings.json", entries}}, "settings.json"},
      {{PatchToml{"${HOME}/config.toml", toml_entries}}, "config.toml"},
      {{PatchYaml{"${HOME}/config.yaml", toml_entries}}, "config.yaml"},
  };
  for (const auto& c : cases) {
    const std::string type(c.action.type_name());
    const std::string target = box.home(c.file).string();
    auto r = box.run(c.action);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, type + ": applied 2 patch(es) to " + target);
    // Kept from the first run, to show that the second one doesn't even reformat the file.
    const std::string after = read_file(target);
    r = box.run(c.action);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, type + ": " + target + " already has every entry");
    EXPECT_EQ(read_file(target), after);
  }
  // The user's comments and existing keys must survive at the head of both files.
  EXPECT_TRUE(read_file(box.home("settings.json")).starts_with("{\n  // mine\n"));
  EXPECT_TRUE(read_file(box.home("config.toml")).starts_with("# keep\n[ui]\ntheme = \"light\"\n"));

  // A broken target is a config editor error and stays as it was.
  write_file(box.home("broken.json"), "{ \"a\": ");
  auto r = box.run({PatchJsonc{"${HOME}/broken.json", entries}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlueprintError::Kind::ConfigEditor);
  EXPECT_EQ(read_file(box.home("broken.json")), "{ \"a\": ");
}

// Merging touches only the text between the markers of the section named, here "s".
TEST(MergeTemplateSection, Table) {
  // The section is passed in as "\n\nnew\n", yet the block has a single line between its markers:
  // the blank lines at the start are dropped.
  const std::string block = "<!-- TV4:BEGIN:s -->\nnew\n<!-- TV4:END:s -->\n";
  struct Case {
    const char* name;
    std::string old_text;
    std::string expected;
  };
  // "abc" and "abc\n" give the same result, because the text is brought to exactly one blank line
  // before the block. A text of white space only is replaced outright. Line endings outside the
  // section stay as they are, so the CRLF rows keep theirs while the block itself uses line feeds.
  const Case cases[] = {
      {"replaces only its own section", "x\n<!-- TV4:BEGIN:s -->\nold\n<!-- TV4:END:s -->\ny\n",
       "x\n" + block + "y\n"},
      {"one CRLF after the end marker is dropped",
       "x\r\n<!-- TV4:BEGIN:s -->\nold\n<!-- TV4:END:s -->\r\ny\r\n", "x\r\n" + block + "y\r\n"},
      {"begin without end drops the rest", "x\n<!-- TV4:BEGIN:s -->\nold and more\n", "x\n" + block},
      {"appended after a blank line", "abc", "abc\n\n" + block},
      {"appended to a text ending in a line feed", "abc\n", "abc\n\n" + block},
      {"white space only", " \n\t\n", block},
      {"another section's markers are text", "<!-- TV4:BEGIN:t -->\nz\n<!-- TV4:END:t -->\n",
       "<!-- TV4:BEGIN:t -->\nz\n<!-- TV4:END:t -->\n\n" + block},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_template_section(c.old_text, "s", "\n\nnew\n"), c.expected) << c.name;
}

TEST(WriteTemplateFileAction, WholeFileAndSections) {
  Sandbox box;
  box.ctx.vars["NAME"] = "world";
  // The byte order mark at the head of the content is dropped and ${NAME} is filled in from the
  // context; the notes directory doesn't exist yet and is created.
  auto r = box.run({WriteTemplateFile{"${HOME}/notes/hello.txt", "\xEF\xBB\xBFhello ${NAME}\n", "overwrite",
                                      std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "write_template_file: wrote " + box.home("notes/hello.txt").string());
  EXPECT_EQ(read_file(box.home("notes/hello.txt")), "hello world\n");

  // An existing file loses its byte order mark as well when a section is merged into it.
  write_file(box.home("AGENTS.md"), "\xEF\xBB\xBF# Mine\n");
  // Without a section id the markers take the name of the app, "demo-app" from Sandbox::run.
  r = box.run({WriteTemplateFile{"${HOME}/AGENTS.md", "use ${NAME}", "merge_section", std::nullopt}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(box.home("AGENTS.md")),
            "# Mine\n\n<!-- TV4:BEGIN:demo-app -->\nuse world\n<!-- TV4:END:demo-app -->\n");
  // Giving that same name explicitly finds the section again, so it is replaced and not appended a
  // second time.
  r = box.run({WriteTemplateFile{"${HOME}/AGENTS.md", "again", "merge_section", "demo-app"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(box.home("AGENTS.md")),
            "# Mine\n\n<!-- TV4:BEGIN:demo-app -->\nagain\n<!-- TV4:END:demo-app -->\n");
}

// A dist site with one LTS release whose bin holds a node and a fake npm.
std::string release_archive(const TempDir& tmp, const std::string& top, const std::string& npm_body) {
  // The tree is built under its own directory and packed with -C, so the names in the archive
  // begin with top, as in a real release.
  const fs::path work = tmp / "release";
  write_script(work / top / "bin/node", "echo v99.1.2");
  write_script(work / top / "bin/npm", npm_body);
  const fs::path out = tmp / "release.tar.gz";
  auto ran = tv4::runtime::run_with_timeout(
      tv4::runtime::CommandSpec("tar").arg("-czf").arg(out.string()).arg("-C").arg(work.string()).arg(top),
      60s);
  // This function returns a string, which rules out ASSERT; a failed tar is still reported here.
  EXPECT_TRUE(ran && ran->exit_code == 0);
  return read_file(out);
}

// Takes a whole blueprint through backup, runtime, package, patches and template, then restores
// the snapshot and compares the bytes.
TEST(Blueprint, RunsEndToEndAndRollsBackToTheSameBytes) {
  Sandbox box;
  auto platform = node_platform();
  ASSERT_TRUE(platform) << platform.error();
  // The archive's name depends on the platform the test runs on, so it is built from what the code
  // under test reports.
  const std::string top = "node-v99.1.2-" + *platform;
  // The fake npm accepts "config" calls silently. Any other call takes its third argument as the
  // install directory, writes the package.json of demo-cli there and prints one line of progress.
  const std::string archive = release_archive(
      box.tmp, top,
      "[ \"$1\" = config ] && exit 0\nP=\"$3\"; mkdir -p \"$P/node_modules/demo-cli\"\n"
      "echo '{\"name\":\"demo-cli\",\"version\":\"1.0.0\"}' > \"$P/node_modules/demo-cli/package.json\"\n"
      "echo added 1 package");
  // The served checksum list carries the digest of the archive just built, so the download can be
  // verified like a real one.
  LoopbackHttpServer dist(tv4::test::serve_files({
      {"/dist/index.json", R"([{"version":"v99.1.2","lts":"Test"}])"},
      {"/dist/v99.1.2/SHASUMS256.txt", sha256_hex(archive) + "  " + top + ".tar.gz\n"},
      {"/dist/v99.1.2/" + top + ".tar.gz", archive},
  }));
  // Restores the global endpoint settings on every way out of the test.
  struct SettingsGuard {
    tv4::endpoints::EndpointSettings saved = tv4::endpoints::endpoint_settings();
    ~SettingsGuard() { tv4::endpoints::set_endpoint_settings(saved); }
  } guard;
  auto settings = guard.saved;
  settings.public_node_site = "http://127.0.0.1:" + std::to_string(dist.port());
  tv4::endpoints::set_endpoint_settings(settings);
  // Creates the database and its schema before the backup action needs them.
  ASSERT_TRUE(tv4::snapshot_store::open(box.db));

  // The comment, the trailing comma and the CRLF line ends below would be lost if restoring
  // rewrote the files instead of putting back their bytes.
  const std::string settings_before = "{\n  // user comment\n  \"theme\": \"light\",\n}\n";
  const std::string agents_before = "# Project notes\r\nkeep me\r\n";
  write_file(box.home("settings.json"), settings_before);
  write_file(box.home("AGENTS.md"), agents_before);

  // Version 99.0.0 is above what any installed Node.js offers, so the runtime has to come from the
  // local dist server.
  const std::vector<BlueprintActionKind> actions = {
      {BackupSnapshot{}},
      {EnsureRuntime{tv4::runtime::RuntimeKind::Node, "99.0.0"}},
      {InstallNpmPackage{.package = "demo-cli", .version = "1.0.0"}},
      {PatchJsonc{"${HOME}/settings.json", PatchSet{PatchSet::Object{{"/editor/fontSize", 14u}}}}},
      {PatchToml{"${HOME}/.demo/config.toml", PatchSet{PatchSet::Object{{"ui.theme", "dark"}}}}},
      {WriteTemplateFile{"${HOME}/AGENTS.md", "Use the demo CLI.", "merge_section", std::nullopt}},
  };
  const auto phases = partition_actions(actions);
  // Targets are collected from the whole list before anything runs, so the backup at its head also
  // covers files that only later actions change.
  const auto targets = collect_snapshot_targets(actions, box.ctx.vars);
  std::vector<std::string> messages;
  // The six messages checked below show that the install phase holds all the actions of this list,
  // in their order.
  for (const auto& action : phases.install) {
    auto r = box.run(action, targets);
    ASSERT_TRUE(r) << action.type_name() << ": " << r.error();
    messages.push_back(*r);
  }
  ASSERT_EQ(messages.size(), 6u);
  ASSERT_TRUE(box.last_snapshot);
  // The three files are settings.json, config.toml and AGENTS.md, the targets of the two patches
  // and the template.
  EXPECT_EQ(messages[0], "backup_snapshot: created " + *box.last_snapshot + " (3 files)");
  EXPECT_EQ(messages[1], "ensure_runtime: prepared Node in " + (box.root / "runtimes/node").string() +
                             " (source=sandbox, version=v99.1.2, mirror=global)");
  EXPECT_TRUE(messages[2].starts_with("install_npm_package: installed demo-cli@1.0.0 in ")) << messages[2];
  EXPECT_EQ(messages[3], "patch_jsonc: applied 1 patch(es) to " + box.home("settings.json").string());
  EXPECT_EQ(messages[4], "patch_toml: applied 1 patch(es) to " + box.home(".demo/config.toml").string());
  EXPECT_EQ(messages[5], "write_template_file: wrote " + box.home("AGENTS.md").string());
  // The line printed by the fake npm must reach the progress sink.
  EXPECT_NE(std::ranges::find(box.progress, "added 1 package"), box.progress.end());
  EXPECT_TRUE(fs::exists(box.root / "runtimes/node/packages/node_modules/demo-cli/package.json"));
  // Proves that the files did change; otherwise the comparison after the restore would show
  // nothing.
  EXPECT_NE(read_file(box.home("settings.json")), settings_before);
  EXPECT_NE(read_file(box.home("AGENTS.md")), agents_before);

  auto restored = tv4::snapshot_store::restore_snapshot(box.db, *box.last_snapshot);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(read_file(box.home("settings.json")), settings_before);
  EXPECT_EQ(read_file(box.home("AGENTS.md")), agents_before);
  // config.toml didn't exist at the time of the backup, so restoring removes it.
  EXPECT_FALSE(fs::exists(box.home(".demo/config.toml")));
}

}  // namespace
