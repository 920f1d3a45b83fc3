/*
 * Checks Node.js provisioning end to end against a loopback dist site, then its parts one by one:
 * release choice, checksum lookup, command probing, platform names, scratch cleanup and the
 * runtime swap. Shell scripts that echo a version act as node, and the server's hit counts show
 * whether anything was downloaded. DistSite packs real archives with tar and publishes them with a
 * release list and a checksum list; passing an own archive or list yields the bad releases. The
 * swap tests need no server: SwapTree lays out the folders, and an injected rename function fails
 * for chosen paths.
 */
#include "blueprint/provision.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "blueprint/download.hpp"
#include "http_fixture.hpp"
#include "runtime/process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::blueprint;
using tv4::npm_install::NodeRuntime;
using tv4::npm_install::NodeSource;
using tv4::test::LoopbackHttpServer;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The script ignores its arguments, so it reports the same version however it is asked. The
// permissions call supplies the execute bit, without which the file could not be started.
void write_node_script(const fs::path& exe, const std::string& version) {
  fs::create_directories(exe.parent_path());
  tv4::test::write_file(exe, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(exe, fs::perms::owner_all);
}

// On a host that node_platform() does not support, value() throws and the calling test fails.
std::string platform() { return node_platform().value(); }

// A release archive the way the dist site ships it: one top directory holding bin/node.
std::string build_archive(const tv4::test::TempDir& tmp, const std::string& top, const std::string& version) {
  // The work folder is named after the top directory, so archives with different tops can be built
  // in one TempDir without mixing their files.
  const fs::path work = tmp / ("build-" + top);
  write_node_script(work / top / "bin/node", version);
  // A file besides bin/node lets a test see that the whole release was installed, not just the
  // executable.
  tv4::test::write_file(work / top / "README.md", "release notes\n");
  const fs::path out = work / "out.tar.gz";
  // With -C the entries are stored relative to the work folder, so they begin with the top
  // directory, as in node-v99.1.2-linux-x64/bin/node.
  auto run = tv4::runtime::run_with_timeout(
      tv4::runtime::CommandSpec("tar").arg("-czf").arg(out.string()).arg("-C").arg(work.string()).arg(top),
      60s);
  // ASSERT_TRUE would not compile here, because it returns without a value and this function
  // returns a string.
  EXPECT_TRUE(run && run->exit_code == 0);
  return tv4::test::read_file(out);
}

// A dist site holding one LTS release.
struct DistSite {
  // Must stay declared before archive_name, whose initialiser reads it; members are initialised in
  // declaration order.
  std::string version;
  std::string archive_name;
  // Kept after serving so that a test can compute the digest of the very bytes that were sent.
  std::string archive;
  // Held by pointer because the server can be neither copied nor default-constructed, and its
  // files are known only once the constructor body has built them.
  std::unique_ptr<LoopbackHttpServer> server;

  // Without an archive of its own the site serves a well-formed release.
  DistSite(const tv4::test::TempDir& tmp, std::string v, std::string archive_override = "",
           std::string sums_override = "")
      : version(std::move(v)), archive_name("node-" + version + "-" + platform() + ".tar.gz") {
    archive = archive_override.empty() ? build_archive(tmp, "node-" + version + "-" + platform(), version)
                                       : std::move(archive_override);
    // v100.0.0 is newer but not LTS, so a choice that ignored the lts field would pick it and then
    // find no files for it on this site.
    const std::string index =
        R"([{"version":")" + version + R"(","lts":"Test"},{"version":"v100.0.0","lts":false}])";
    // The default list opens with an entry for another archive, so the lookup has to match on the
    // file name rather than take the first line.
    const std::string sums = sums_override.empty()
                                 ? "0000000000000000000000000000000000000000000000000000000000000000  "
                                   "node-" +
                                       version + "-other.tar.gz\n" + sha256_hex(archive) + "  " +
                                       archive_name + "\n"
                                 : sums_override;
    server = std::make_unique<LoopbackHttpServer>(tv4::test::serve_files({
        {"/dist/index.json", index},
        {"/dist/" + version + "/SHASUMS256.txt", sums},
        {"/dist/" + version + "/" + archive_name, archive},
    }));
  }
  // The served targets have one slash after dist, so a base joined with a doubled slash would get
  // a 404.
  std::string base() const { return server->url("/dist/"); }  // trailing slash on purpose
  int archive_hits() const { return server->hits("/dist/" + version + "/" + archive_name); }
};

// Lists what a provisioning may leave beside the runtime: its scratch folders and the recovery
// folders for packages. The runtimes folder must exist, or the iterator throws. Iteration order is
// unspecified, so callers compare against at most one entry.
std::vector<std::string> scratch_entries(const fs::path& runtimes) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(runtimes)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".tv4-node-") || name.starts_with("packages-recovered-")) out.push_back(name);
  }
  return out;
}

// The minimum is inclusive: v99.1.2 satisfies 99.1.2 without any request, not even for the release
// list, while v99.1.1 leads to one archive download. Minimums around 99 also keep a real node on
// the host's PATH from being new enough to be chosen.
TEST(EnsureRuntime, ReusesExactMinimumAndReplacesAPatchOlder) {
  tv4::test::TempDir tmp;
  const fs::path root = tmp / "sandbox";
  DistSite dist(tmp, "v99.1.2");
  const fs::path sandbox_exe = root / "runtimes/node/bin/node";

  write_node_script(sandbox_exe, "v99.1.2");
  auto found = ensure_runtime(root, "99.1.2", false, dist.base());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (NodeRuntime{sandbox_exe, "v99.1.2", NodeSource::Sandbox}));
  EXPECT_EQ(dist.server->total_hits(), 0);

  write_node_script(sandbox_exe, "v99.1.1");
  // This file is in no release, so it survives only if the packages folder is carried over from
  // the old runtime.
  tv4::test::write_file(root / "runtimes/node/packages/node_modules/left-pad/index.js",
                        "module.exports = 1;\n");
  found = ensure_runtime(root, "99.1.2", false, dist.base());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (NodeRuntime{sandbox_exe, "v99.1.2", NodeSource::Sandbox}));
  EXPECT_EQ(dist.archive_hits(), 1);
  // The release replaced the runtime as a whole; the npm packages stayed.
  EXPECT_TRUE(fs::exists(root / "runtimes/node/README.md"));
  EXPECT_EQ(tv4::test::read_file(root / "runtimes/node/packages/node_modules/left-pad/index.js"),
            "module.exports = 1;\n");
  EXPECT_TRUE(scratch_entries(root / "runtimes").empty());
}

TEST(EnsureRuntime, TwoProvisioningsKeepThePackages) {
  tv4::test::TempDir tmp;
  const fs::path root = tmp / "sandbox";
  const fs::path pkg = root / "runtimes/node/packages/node_modules/@scope/tool/package.json";
  // runtimes/node starts with packages but no bin/node, so the first provisioning already has to
  // install around an existing packages folder.
  tv4::test::write_file(root / "runtimes/node/packages/package.json", R"({"dependencies":{}})");
  fs::create_directories(pkg.parent_path());
  tv4::test::write_file(pkg, R"({"name":"@scope/tool"})");

  DistSite first(tmp, "v99.1.2");
  DistSite second(tmp, "v99.2.0");
  // 99.1.0 is below the offered v99.1.2, which shows that the release need not equal the minimum.
  ASSERT_TRUE(ensure_runtime(root, "99.1.0", false, first.base()));
  EXPECT_TRUE(scratch_entries(root / "runtimes").empty());

  // Scratch folders left by interrupted provisionings: the next one collects those older than an hour.
  const auto now = fs::file_time_type::clock::now();
  // The two ages lie on either side of the one-hour limit: 2h is to be collected, 10min is to
  // stay, since that folder could belong to a provisioning still running.
  const std::pair<const char*, std::chrono::seconds> leftovers[] = {{".tv4-node-abc123", 2h},
                                                                    {".tv4-node-def456", 10min}};
  for (const auto& [name, age] : leftovers) {
    tv4::test::write_file(root / "runtimes" / name / "node-v1/bin/node", "x");
    // Set after the file is written, because creating entries inside the folder would move its
    // modification time back to the present.
    fs::last_write_time(root / "runtimes" / name, now - age);
  }
  // The installed v99.1.2 is below 99.2.0, so this call has to download again, and that
  // provisioning does the cleanup.
  auto again = ensure_runtime(root, "99.2.0", false, second.base());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->version, "v99.2.0");
  EXPECT_EQ(first.archive_hits(), 1);
  EXPECT_EQ(second.archive_hits(), 1);
  EXPECT_EQ(tv4::test::read_file(pkg), R"({"name":"@scope/tool"})");
  EXPECT_EQ(tv4::test::read_file(root / "runtimes/node/packages/package.json"), R"({"dependencies":{}})");
  // The exact list proves two things: the two-hour-old folder is gone, and this run's own scratch
  // folder was removed as well.
  EXPECT_EQ(scratch_entries(root / "runtimes"), std::vector<std::string>{".tv4-node-def456"});
}

TEST(EnsureRuntime, SystemNodeOnPathNeedsNoDownload) {
  tv4::test::TempDir tmp;
  DistSite dist(tmp, "v99.1.2");
  write_node_script(tmp / "bin/node", "v99.5.0");
  const char* old_path = std::getenv("PATH");
  // The new folder comes first so its node is found before another one, and the old PATH follows
  // so that other tools can still be found.
  tv4::test::ScopedEnv path("PATH", (tmp / "bin").string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  auto found = ensure_runtime(tmp / "sandbox", "99.0.0", false, dist.base());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (NodeRuntime{tmp / "bin/node", "v99.5.0", NodeSource::System}));
  // v99.5.0 meets the minimum of 99.0.0, so not even the release list is fetched.
  EXPECT_EQ(dist.server->total_hits(), 0);
}

TEST(EnsureRuntime, OfflineWithoutANodeFails) {
  tv4::test::TempDir tmp;
  // Built before PATH is replaced, because build_archive() runs tar by its bare name.
  DistSite dist(tmp, "v99.1.2");
  // No node anywhere it is looked for: an empty PATH entry and a home without tools.
  fs::create_directories(tmp / "empty");
  tv4::test::ScopedEnv path("PATH", (tmp / "empty").string());
  tv4::test::ScopedEnv home("HOME", tmp.path().string());
  // Without a minimum any node would do, so the failure comes from finding none at all, not from
  // finding one that is too old.
  auto failed = ensure_runtime(tmp / "sandbox", std::nullopt, true, dist.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no network connection (offline mode)");
  EXPECT_EQ(dist.server->total_hits(), 0);
}

// Runs several bad releases against one sandbox. The installed v1.0.0 is below 99.0.0, so each
// call goes on to the dist site, and the checks at the end show that none of the failures changed
// the script or left scratch behind.
TEST(EnsureRuntime, RefusesBadArchivesAndLeavesTheRuntimeAlone) {
  tv4::test::TempDir tmp;
  const fs::path root = tmp / "sandbox";
  write_node_script(root / "runtimes/node/bin/node", "v1.0.0");

  // DistSite computes the checksum from the archive it is given, so this one passes the check and
  // fails just for its top directory, other-v99.1.2.
  DistSite wrong_top(tmp, "v99.1.2", build_archive(tmp, "other-v99.1.2", "v99.1.2"));
  auto failed = ensure_runtime(root, "99.0.0", false, wrong_top.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), wrong_top.archive_name + " did not contain a node directory");

  // A top directory that is a link to a directory elsewhere is not taken as the release.
  {
    const fs::path work = tmp / "link-build";
    // The link target holds a working node of a sufficient version, so code that followed the link
    // would wrongly succeed.
    write_node_script(tmp / "elsewhere/bin/node", "v99.1.5");
    fs::create_directories(work);
    // tar stores a symbolic link as a link by default, so the archive's top entry has the right
    // name but is no directory.
    fs::create_directory_symlink(tmp / "elsewhere", work / ("node-v99.1.5-" + platform()));
    auto packed = tv4::runtime::run_with_timeout(tv4::runtime::CommandSpec("tar")
                                                     .arg("-czf")
                                                     .arg((work / "out.tar.gz").string())
                                                     .arg("-C")
                                                     .arg(work.string())
                                                     .arg("node-v99.1.5-" + platform()),
                                                 60s);
    ASSERT_TRUE(packed && packed->exit_code == 0);
    DistSite linked(tmp, "v99.1.5", tv4::test::read_file(work / "out.tar.gz"));
    failed = ensure_runtime(root, "99.0.0", false, linked.base());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), linked.archive_name + " did not contain a node directory");
  }

  // The release list promised a new enough version; the executable itself says otherwise.
  DistSite too_old(tmp, "v99.1.6", build_archive(tmp, "node-v99.1.6-" + platform(), "v98.0.0"));
  failed = ensure_runtime(root, "99.0.0", false, too_old.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the downloaded Node.js reported v98.0.0, which is older than required");

  // Sixty-four letters A form a well-shaped hex digest, so the entry is found, the archive is
  // fetched and the comparison fails. The error quotes the digest in the case used by the list.
  DistSite bad_sum(tmp, "v99.1.3", "", std::string(64, 'A') + "  *node-v99.1.3-" + platform() + ".tar.gz\n");
  failed = ensure_runtime(root, "99.0.0", false, bad_sum.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), bad_sum.archive_name +
                                " failed its checksum check: checksum mismatch (expected " +
                                std::string(64, 'A') + ", got " + sha256_hex(bad_sum.archive) + ")");

  // substr(1) leaves 63 digits, one short of a SHA-256 digest, so the line does not count as an
  // entry.
  DistSite short_sum(tmp, "v99.1.4", "",
                     sha256_hex("x").substr(1) + "  node-v99.1.4-" + platform() + ".tar.gz\n");
  failed = ensure_runtime(root, "99.0.0", false, short_sum.base());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the checksum list has no entry for " + short_sum.archive_name);
  // The checksum is looked up before the archive is requested, so a release without one costs no
  // download.
  EXPECT_EQ(short_sum.archive_hits(), 0);

  // The same script as at the start: a refused release must leave the installed runtime in place.
  EXPECT_EQ(tv4::test::read_file(root / "runtimes/node/bin/node"), "#!/bin/sh\necho v1.0.0\n");
  EXPECT_TRUE(scratch_entries(root / "runtimes").empty());
}

TEST(EnsureRuntime, UpperCaseChecksumWithBinaryMarkerMatches) {
  tv4::test::TempDir tmp;
  const std::string name = "node-v99.3.0-" + platform() + ".tar.gz";
  // Built here and passed in, because the checksum list needs the digest first. A second build
  // could differ in its bytes, as tar records file times.
  std::string archive = build_archive(tmp, "node-v99.3.0-" + platform(), "v99.3.0");
  std::string digest = sha256_hex(archive);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // One space and a star is how sha256sum marks a file read in binary mode; the star is not part
  // of the name.
  DistSite dist(tmp, "v99.3.0", archive, digest + " *" + name + "\n");
  auto found = ensure_runtime(tmp / "sandbox", "99.3.0", false, dist.base());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->version, "v99.3.0");
}

TEST(EnsureRuntime, ReleaseListErrors) {
  struct Case {
    const char* name;
    std::optional<std::string> index;  // nullopt: 404
    std::optional<std::string> min;
    // A prefix is compared because some messages go on with details that vary, such as the URL
    // with its random port.
    std::string expected_prefix;
  };
  // The "bad minimum" case has an empty list, so the complaint about the minimum has to come
  // before the one that nothing was found. The byte 0xff cannot occur in UTF-8, and the "not a
  // list" text is valid JSON, so those cases fail at different stages of reading.
  const Case cases[] = {
      {"missing", std::nullopt, "99.0.0",
       "could not read the Node.js release list: asset download failed from '"},
      {"not utf-8", std::string("[\"\xff\"]"), "99.0.0", "the Node.js release list could not be read"},
      {"not json", std::string("[{"), "99.0.0", "the Node.js release list is not valid JSON"},
      {"not a list", std::string(R"({"version":"v99.0.0"})"), "99.0.0",
       "the Node.js release list is not a list"},
      {"bad minimum", std::string("[]"), "latest",
       "the required Node.js version 'latest' is not a valid version"},
      {"nothing new enough", std::string(R"([{"version":"v98.0.0","lts":"X"}])"), "99.0.0",
       "no Node.js LTS release of 99.0.0 or newer was found"},
  };
  for (const auto& c : cases) {
    // A new folder per case, so no runtime or scratch carries over to the next one.
    tv4::test::TempDir tmp;
    std::map<std::string, std::string> files;
    if (c.index) files["/index.json"] = *c.index;
    LoopbackHttpServer server(tv4::test::serve_files(files));
    // This base has no trailing slash, unlike DistSite::base(), yet the list must still be
    // requested as /index.json.
    auto failed = ensure_runtime(tmp / "sandbox", c.min, false, server.url(""));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_TRUE(failed.error().starts_with(c.expected_prefix)) << c.name << ": " << failed.error();
  }
}

// Three threads ask for a runtime in the same empty sandbox. One may download; the others have to
// end up with the installed v99.1.2, which meets their minimum of 99.1.0.
TEST(EnsureRuntime, ConcurrentProvisioningsDownloadOnce) {
  tv4::test::TempDir tmp;
  const fs::path root = tmp / "sandbox";
  DistSite dist(tmp, "v99.1.2");
  // Each thread fills its own slot and the slots are read after the joins, so no lock is needed.
  // The optional leaves a slot empty until its thread has a result.
  std::optional<std::expected<NodeRuntime, std::string>> results[3];
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] { r.emplace(ensure_runtime(root, "99.1.0", false, dist.base())); });
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(*r) << r->error();
    EXPECT_EQ((*r)->version, "v99.1.2");
    EXPECT_EQ((*r)->source, NodeSource::Sandbox);
  }
  EXPECT_EQ(dist.archive_hits(), 1);
}

TEST(ChooseNodeRelease, Table) {
  using nlohmann::json;
  struct Case {
    const char* name;
    json index;
    std::optional<std::string> min;
    // On success the version keeps the list's spelling apart from trimmed blanks and an added
    // leading v: "22.1.0-rc.1" gives "v22.1.0-rc.1", while "v22" is not padded to three parts.
    std::expected<std::string, std::string> expected;
  };
  // Versions compare by number, not as text: 20.9.0 is below 20.10.0 because 9 is less than 10. On
  // a tie such as 22.16.0 and v22.16.0-x the earlier entry wins. An entry is skipped, without
  // failing the list, when it is not an object, its version is not a string or has four parts, or
  // its lts is false or empty. Versions holding a slash or question mark are skipped too, since
  // the version becomes part of a URL and of file names.
  const Case cases[] = {
      {"greatest lts", json::parse(R"([{"version":"v20.1.0","lts":"Iron"},{"version":"v22.16.0","lts":"Jod"},
                                      {"version":"v24.0.0","lts":false}])"),
       std::nullopt, "v22.16.0"},
      {"first of equal triples",
       json::parse(R"([{"version":" 22.16.0 ","lts":true},{"version":"v22.16.0-x","lts":true}])"),
       std::nullopt, "v22.16.0"},
      {"empty lts name and bad versions skipped",
       json::parse(
           R"([{"version":"v23.0.0","lts":""},{"version":"v1.2.3.4","lts":true},{"version":7,"lts":true},
                       "v25.0.0",{"version":"v18.0.0","lts":true}])"),
       std::nullopt, "v18.0.0"},
      {"path characters skipped",
       json::parse(R"([{"version":"v99.0.0-../../x","lts":true},{"version":"v98.0.0+a/b","lts":true},
                       {"version":"v97.0.0-a?b","lts":true},{"version":"v20.0.0","lts":true}])"),
       std::nullopt, "v20.0.0"},
      {"v22 counts as 22.0.0", json::parse(R"([{"version":"v22","lts":true}])"), "22.0.0", "v22"},
      {"rc counts as its release", json::parse(R"([{"version":"22.1.0-rc.1","lts":true}])"), "22.1.0",
       "v22.1.0-rc.1"},
      {"minimum filters", json::parse(R"([{"version":"v20.9.0","lts":true}])"), "20.10.0",
       std::unexpected(std::string("no Node.js LTS release of 20.10.0 or newer was found"))},
      {"nothing at all", json::array(), std::nullopt,
       std::unexpected(std::string("no Node.js LTS release was found"))},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_node_release(c.index, c.min), c.expected) << c.name;
}

TEST(FindChecksum, Table) {
  // 2 + 62 gives the 64 hex digits of a SHA-256 digest; the 63 and 65 digit cases sit just outside
  // that length.
  const std::string digest = "ab" + std::string(62, 'c');
  // The same digits in upper case, so a result shows which line was matched and that its case was
  // kept.
  const std::string upper = "AB" + std::string(62, 'C');
  const std::string name = "node-v22.16.0-darwin-x64.tar.gz";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // A line matches when its first token is a 64-digit hex digest and its second is the name, with
  // an optional star before it. Blanks, tabs, a carriage return and further tokens do not matter.
  // The name must match as a whole, so the .asc entry is no match, and a last line needs no
  // newline.
  const Case cases[] = {
      {"binary marker", digest + "  *" + name + "\n", digest},
      {"upper case", upper + "  " + name + "\r\n", upper},
      {"tabs and extra tokens", "\t" + digest + "\t" + name + " trailing\n", digest},
      {"first match wins", "other  x\n" + digest + "  " + name + "\n" + upper + "  " + name, digest},
      {"63 digits", digest.substr(1) + "  " + name + "\n", std::nullopt},
      {"65 digits", digest + "0  " + name + "\n", std::nullopt},
      {"not hex", std::string(64, 'g') + "  " + name + "\n", std::nullopt},
      {"other archive", digest + "  " + name + ".asc\n", std::nullopt},
      {"name first", name + "  " + digest + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_checksum(c.text, name), c.expected) << c.name;
}

TEST(CommandAnswers, StartsAndExitsZero) {
  tv4::test::TempDir tmp;
  write_node_script(tmp / "bin/ok", "v1");
  tv4::test::write_file(tmp / "bin/fails", "#!/bin/sh\nexit 2\n");
  fs::permissions(tmp / "bin/fails", fs::perms::owner_all);
  // Left without the execute bit on purpose: being found in a PATH folder is not enough.
  tv4::test::write_file(tmp / "bin/not-executable", "#!/bin/sh\n");
  // PATH can be this one folder because the scripts name /bin/sh by its full path and use just
  // shell built-ins.
  tv4::test::ScopedEnv path("PATH", (tmp / "bin").string());
  EXPECT_TRUE(command_answers("ok"));
  EXPECT_FALSE(command_answers("fails"));
  EXPECT_FALSE(command_answers("not-executable"));
  EXPECT_FALSE(command_answers("no-such-tool"));
}

// Aliases fold into the names used by the release archives: macos and darwin become darwin, x86_64
// and x64 become x64, aarch64 and arm64 become arm64. Errors repeat the system and machine as they
// were passed in.
TEST(NodePlatform, Table) {
  EXPECT_EQ(node_platform("macos", "x86_64"), "darwin-x64");
  EXPECT_EQ(node_platform("darwin", "aarch64"), "darwin-arm64");
  EXPECT_EQ(node_platform("linux", "x64"), "linux-x64");
  EXPECT_EQ(node_platform("linux", "arm64"), "linux-arm64");
  EXPECT_EQ(node_platform("windows", "x86_64"),
            std::unexpected(std::string("this platform (windows/x86_64) is not supported")));
  EXPECT_EQ(node_platform("linux", "riscv64"),
            std::unexpected(std::string("this platform (linux/riscv64) is not supported")));
}

TEST(RemoveStaleScratch, OnlyOldScratchEntriesGo) {
  tv4::test::TempDir tmp;
  const auto now = fs::file_time_type::clock::now();
  struct Entry {
    const char* name;
    bool dir;
    std::chrono::seconds age;  // negative: in the future
    bool stays;
  };
  // Age and name both have to match. A plain file with the scratch prefix goes like a folder, and
  // a time in the future counts as not old. A recovery folder stays at any age tested here, since
  // it can hold the last copy of the installed packages.
  const Entry entries[] = {
      {".tv4-node-abc123", true, 2h, false},         {".tv4-node-file01", false, 2h, false},
      {".tv4-node-def456", true, 10min, true},       {".tv4-node-future", true, -1h, true},
      {"packages-recovered-abc123", true, 2h, true}, {"node", true, 2h, true},
  };
  for (const auto& e : entries) {
    const fs::path p = tmp / e.name;
    if (e.dir) {
      tv4::test::write_file(p / "inner/file", "x");
    } else {
      tv4::test::write_file(p, "x");
    }
    // Done after the write, which would otherwise refresh a folder's time. For the future entry,
    // subtracting -1h gives one hour past now.
    fs::last_write_time(p, now - e.age);
  }
  // Takes the same now as the ages above, so the result does not depend on how long the setup
  // took.
  remove_stale_scratch(tmp.path(), now);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(tmp / e.name), e.stays) << e.name;
  remove_stale_scratch(tmp / "missing", now);  // an unlistable directory is no error
}

// The swap on a prepared tree, with renames that can be made to fail.
struct SwapTree {
  // Must come first, as the paths below are built from it in declaration order.
  tv4::test::TempDir tmp;
  fs::path runtimes = tmp / "runtimes";
  // Lies inside runtimes so that moves between the two stay on one filesystem, where a rename can
  // work.
  fs::path scratch = runtimes / ".tv4-node-XyZ123";
  // The platform in this name need not match the host, because the swap is handed the release path
  // directly.
  fs::path release = scratch / "extract/node-v99.1.2-linux-x64";

  SwapTree() {
    // The contents "old", "new" and "a" tell afterwards which tree ended up where.
    tv4::test::write_file(runtimes / "node/bin/node", "old");
    tv4::test::write_file(runtimes / "node/packages/node_modules/a/index.js", "a");
    tv4::test::write_file(release / "bin/node", "new");
  }
  // Returns the recovery folders that a swap left; an empty result means nothing had to be
  // rescued.
  std::vector<fs::path> recovered() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(runtimes)) {
      if (e.path().filename().string().starts_with("packages-recovered-")) out.push_back(e.path());
    }
    return out;
  }
};

// The swap is a chain of renames: the packages go to scratch/packages-save, the old runtime to
// scratch/old-node, the release to runtimes/node, and the packages back under it. Each block after
// the first breaks the chain at another point and checks that the packages, or the old runtime,
// are still in a known place.
TEST(SwapNodeRuntime, KeepsPackagesWhateverFails) {
  {
    SwapTree t;
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, &plain_rename);
    ASSERT_TRUE(out.result) << out.result.error();
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/bin/node"), "new");
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/packages/node_modules/a/index.js"), "a");
    // After a success the old runtime remains in the scratch folder, without the packages that
    // were taken out of it.
    EXPECT_EQ(tv4::test::read_file(t.scratch / "old-node/bin/node"), "old");
  }
  {
    // The put-back fails: the packages and the old runtime go to a recovery folder named in the error.
    SwapTree t;
    auto fail_put_back = [&](const fs::path& from, const fs::path& to) {
      // Matches source and target, so the put-back fails while the later move of packages-save
      // into the recovery folder still works.
      if (from.filename() == "packages-save" && to == t.runtimes / "node/packages") {
        return std::make_error_code(std::errc::device_or_resource_busy);
      }
      return plain_rename(from, to);
    };
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, fail_put_back);
    ASSERT_FALSE(out.result);
    // The packages and the old runtime have left the scratch folder, so it need not be kept.
    EXPECT_FALSE(out.keep_scratch);
    const auto rec = t.recovered();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].filename().string().size(), std::string("packages-recovered-").size() + 6);
    EXPECT_EQ(out.result.error(), "could not put the installed npm packages back: " +
                                      std::make_error_code(std::errc::device_or_resource_busy).message() +
                                      "; the installed npm packages were kept in " + rec[0].string());
    EXPECT_EQ(tv4::test::read_file(rec[0] / "packages-save/node_modules/a/index.js"), "a");
    EXPECT_EQ(tv4::test::read_file(rec[0] / "old-node/bin/node"), "old");
    // The new release was already in place when the put-back failed, and it stays there although
    // the result is an error.
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/bin/node"), "new");
  }
  {
    // Not even the recovery move works: the scratch folder is kept with the packages in it.
    SwapTree t;
    auto fail_save = [&](const fs::path& from, const fs::path& to) {
      // Matches on the source alone, so both the put-back and the recovery move fail; moving the
      // packages into packages-save is unaffected.
      if (from.filename() == "packages-save") return std::make_error_code(std::errc::io_error);
      return plain_rename(from, to);
    };
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, fail_save);
    ASSERT_FALSE(out.result);
    // The scratch folder now holds the sole copy of the packages, so the caller is told not to
    // delete it.
    EXPECT_TRUE(out.keep_scratch);
    // No recovery folder may remain when nothing could be moved into one.
    EXPECT_TRUE(t.recovered().empty());
    EXPECT_NE(out.result.error().find((t.scratch / "packages-save").string()), std::string::npos);
    EXPECT_EQ(tv4::test::read_file(t.scratch / "packages-save/node_modules/a/index.js"), "a");
  }
  {
    // The old runtime cannot be moved away: the packages go straight back.
    SwapTree t;
    auto fail_old = [&](const fs::path& from, const fs::path& to) {
      // Fails the second rename, when the packages are already set aside but the old runtime has
      // not moved.
      if (to.filename() == "old-node") return std::make_error_code(std::errc::permission_denied);
      return plain_rename(from, to);
    };
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, fail_old);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().starts_with("could not replace the old Node.js runtime: "))
        << out.result.error();
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/bin/node"), "old");
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/packages/node_modules/a/index.js"), "a");
    EXPECT_TRUE(t.recovered().empty());
  }
  {
    // The release cannot be placed: the old runtime and the packages come back.
    SwapTree t;
    auto fail_place = [&](const fs::path& from, const fs::path& to) {
      // Fails the third rename; moving old-node back has another source, so the way back stays
      // open.
      if (from == t.release) return std::make_error_code(std::errc::no_space_on_device);
      return plain_rename(from, to);
    };
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, fail_place);
    ASSERT_FALSE(out.result);
    EXPECT_TRUE(out.result.error().starts_with("could not move Node.js into place: ")) << out.result.error();
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/bin/node"), "old");
    EXPECT_EQ(tv4::test::read_file(t.runtimes / "node/packages/node_modules/a/index.js"), "a");
  }
  {
    // Neither the release nor the old runtime can be put in place, and no packages were set
    // aside: the old runtime must not go with the scratch folder.
    SwapTree t;
    fs::remove_all(t.runtimes / "node/packages");
    auto fail_into_place = [&](const fs::path& from, const fs::path& to) {
      // Matches the target, so placing the release and restoring the old runtime both fail, which
      // leaves runtimes/node missing.
      if (to == t.runtimes / "node") return std::make_error_code(std::errc::no_space_on_device);
      return plain_rename(from, to);
    };
    auto out = swap_node_runtime(t.runtimes, t.scratch, t.release, fail_into_place);
    ASSERT_FALSE(out.result);
    // False here because old-node was moved to the recovery folder, so the scratch folder holds
    // nothing that must be saved.
    EXPECT_FALSE(out.keep_scratch);
    const auto rec = t.recovered();
    ASSERT_EQ(rec.size(), 1u);
    // The message names the old runtime instead of the packages, as none were set aside in this
    // case.
    EXPECT_EQ(out.result.error(), "could not move Node.js into place: " +
                                      std::make_error_code(std::errc::no_space_on_device).message() +
                                      "; the old Node.js runtime was kept in " +
                                      (rec[0] / "old-node").string());
    EXPECT_EQ(tv4::test::read_file(rec[0] / "old-node/bin/node"), "old");
  }
}

}  // namespace
