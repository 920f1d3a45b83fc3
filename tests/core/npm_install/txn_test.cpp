/*
 * Tests the transaction that sets installed packages aside before an npm install and puts them
 * back when it fails. prepare_txn moves the package and its dependencies into the transaction
 * directory and records the earlier state in txn.json; restore_from_txn reads that record, brings
 * node_modules back in line with it and returns a summary. Some tests let prepare_txn open the
 * transaction, while others write one by hand to reach states such as npm's half-finished staging
 * copies. The directory goes away after a full restore and stays when something is left to retry.
 */
#include "npm_install/txn.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "npm_fixture.hpp"
#include "support/temp_dir.hpp"
#include "text/duration.hpp"

namespace {

using namespace tv4::npm_install;
using tv4::test::entries;
using tv4::test::NpmSandbox;
using tv4::test::read_file;
using tv4::test::write_file;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(PackageNames, ValidAndInvalid) {
  for (const char* ok : {"a", "claude-code", "@anthropic-ai/claude-code", "x.y_z~1", "UPPER", "-dash"}) {
    EXPECT_TRUE(is_valid_package_name(ok)) << ok;
  }
  // A slash is allowed only once, between an @scope and a name, and neither part may be empty or
  // start with a dot. That also keeps "../x" from being used as a path.
  for (const char* bad :
       {"", ".hidden", "@scope", "@/x", "@scope/", "@scope/.x", "a/b", "a b", "../x", "ü", "@a/b/c", "a:b"}) {
    EXPECT_FALSE(is_valid_package_name(bad)) << bad;
  }
}

TEST(ListInstalled, ScopesAfterTheirPackagesAndHiddenNamesIncluded) {
  tv4::test::TempDir tmp;
  const fs::path nm = tmp / "node_modules";
  // The .bin directory and the .package-lock.json file are left out of the list, but a hidden name
  // like .plain-AbC12 is kept, as npm's staging copies look like that.
  for (const char* d : {"plain", "@s/one", "@s/two", ".plain-AbC12", ".bin/x"})
    fs::create_directories(nm / d);
  write_file(nm / ".package-lock.json", "{}");
  write_file(nm / "@file", "not a scope");
  auto listed = list_installed(nm);
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (Strings{".plain-AbC12", "@file", "@s", "@s/one", "@s/two", "plain"}));
  // Listed again because the first result was sorted, which lost the order under test. A scope
  // follows its packages, so a caller walking the list meets the packages before the directory
  // that holds them.
  const auto all = list_installed(nm);
  const auto pos = [&](std::string_view n) { return std::ranges::find(all, n) - all.begin(); };
  EXPECT_LT(pos("@s/one"), pos("@s"));
  EXPECT_LT(pos("@s/two"), pos("@s"));
  EXPECT_TRUE(list_installed(tmp / "missing").empty());
}

TEST(Manifest, RoundTripAndStrictReading) {
  // The second bin entry has no link, which is written as null and must come back as an entry
  // without a link.
  TxnManifest m{{"a", "@s/b", "@s"},
                {"a"},
                {true, false, true},
                std::vector<BinEntry>{{"a", "../a/cli.js"}, {"w", {}}}};
  auto text = manifest_to_json(m);
  ASSERT_TRUE(text);
  // Comparing the whole text pins the key order and the two-space indentation as well as the
  // values.
  EXPECT_EQ(*text, R"({
  "before": [
    "a",
    "@s/b",
    "@s"
  ],
  "moved": [
    "a"
  ],
  "files": [
    true,
    false,
    true
  ],
  "bin": [
    {
      "name": "a",
      "link": "../a/cli.js"
    },
    {
      "name": "w",
      "link": null
    }
  ]
})");
  EXPECT_EQ(manifest_from_json(*text), m);
  // Reading is strict: files needs exactly three flags, the bin key must be present even when
  // null, a repeated key is refused, names must be strings and a bin entry needs its link key.
  const char* rejected[] = {
      R"({"before":[],"moved":[],"files":[true,false],"bin":null})",
      R"({"before":[],"moved":[],"files":[true,false,false]})",
      R"({"before":[],"before":[],"moved":[],"files":[true,false,false],"bin":null})",
      R"({"before":[1],"moved":[],"files":[true,false,false],"bin":null})",
      R"({"before":[],"moved":[],"files":[true,false,false],"bin":[{"name":"x"}]})",
      "not json",
  };
  for (const char* t : rejected) EXPECT_FALSE(manifest_from_json(t)) << t;
  // Unknown keys are the exception and are ignored.
  EXPECT_TRUE(
      manifest_from_json(R"({"extra":1,"before":[],"moved":[],"files":[false,false,false],"bin":null})"));
}

// A hand-made open transaction over a fabricated prefix.
void open_txn(const NpmSandbox& box, const TxnManifest& m) {
  // Creating moved also creates the transaction directory above it, which must exist before
  // txn.json is written.
  fs::create_directories(txn_dir(box.prefix()) / "moved");
  write_file(txn_dir(box.prefix()) / "txn.json", *manifest_to_json(m));
}

// npm stages a package under a hidden name made of a dot, the package name and a random suffix. A
// copy with a package.json goes back under the real name, even over a package already there,
// unless the real one was set aside; a copy without one is dropped.
TEST(RestoreFromTxn, StagingCopies) {
  struct Case {
    const char* name;
    bool set_aside;             // some-lib was moved into the transaction
    bool staging_has_manifest;  // the staging copy holds a package.json
    std::string summary;
    std::optional<std::string> version_after;
  };
  const Case cases[] = {
      {"staging copy holding package.json goes back", false, true,
       "nothing was installed before; removed 1 partly installed entr(ies)", "0.9.0-staged"},
      {"empty staging copy next to an intact package is dropped", false, false,
       "nothing was installed before; removed 1 partly installed entr(ies)", "1.0.0"},
      {"staging copy of a set-aside package is a new entry", true, true,
       "restored the previous 1 package(s); removed 1 partly installed entr(ies)", "1.0.0"},
  };
  for (const auto& c : cases) {
    NpmSandbox box;
    TxnManifest m{{"some-lib"}, {}, {false, false, false}, std::nullopt};
    if (c.set_aside) {
      m.moved = {"some-lib"};
      open_txn(box, m);
      box.add_package("some-lib", "1.0.0");
      // Packages set aside are stored under their index in the moved list, so the first one is
      // "0".
      fs::rename(box.nm() / "some-lib", txn_dir(box.prefix()) / "moved" / "0");
    } else {
      open_txn(box, m);
      box.add_package("some-lib", "1.0.0");
    }
    fs::create_directories(box.nm() / ".some-lib-AbC12xyz");
    if (c.staging_has_manifest) {
      write_file(box.nm() / ".some-lib-AbC12xyz/package.json", R"({"version":"0.9.0-staged"})");
    }
    EXPECT_EQ(restore_from_txn(box.prefix()), c.summary) << c.name;
    // The staging name must be gone whichever copy won.
    EXPECT_EQ(entries(box.nm()), Strings{"some-lib"}) << c.name;
    EXPECT_EQ(box.version_of("some-lib"), c.version_after) << c.name;
    EXPECT_FALSE(fs::exists(txn_dir(box.prefix()))) << c.name;
  }
}

// The manifest says some-lib was there before, but the staging copy is empty and no other copy
// exists. The restore counts it as one failed item and keeps the transaction open for another try.
TEST(RestoreFromTxn, StagingCopyWithNothingToFallBackOnIsAFailure) {
  NpmSandbox box;
  open_txn(box, {{"some-lib"}, {}, {false, false, false}, std::nullopt});
  fs::create_directories(box.nm() / ".some-lib-AbC12xyz");  // neither copy has a package.json
  EXPECT_EQ(
      restore_from_txn(box.prefix()),
      "nothing was installed before; removed 0 partly installed entr(ies); 1 item(s) could not be restored "
      "yet (retried at the next install)");
  EXPECT_TRUE(txn_pending(box.prefix()));
}

TEST(RestoreFromTxn, FilesAndCommandLinks) {
  NpmSandbox box;
  // The flags stand for package.json, package-lock.json and the hidden lock in node_modules, in
  // that order. False in the middle means there was no package-lock.json before, so the one npm
  // created has to be deleted.
  TxnManifest m{
      {},
      {},
      {true, false, true},
      std::vector<BinEntry>{{"tool", "../tool/cli.js"}, {"copied", {}}, {"../escape", "x"}, {"a/b", "y"}}};
  open_txn(box, m);
  const fs::path t = txn_dir(box.prefix());
  fs::create_directories(t / "files");
  fs::create_directories(t / "bin");
  write_file(t / "files/0", "old package.json");
  write_file(t / "files/2", "old hidden lock");
  // An entry without a link was a regular file, so its content comes from a copy in the
  // transaction's bin directory.
  write_file(t / "bin/copied", "#!/bin/sh\necho hi\n");
  fs::permissions(t / "bin/copied", fs::perms::owner_all);
  // What npm left: new files everywhere and a rewritten .bin.
  write_file(box.prefix() / "package.json", "new");
  write_file(box.prefix() / "package-lock.json", "created by npm");
  fs::create_directories(box.nm() / ".bin");
  write_file(box.nm() / ".package-lock.json", "new hidden lock");
  write_file(box.nm() / ".bin/stray", "x");

  // The count covers packages only: the deleted lock file and the stray command still leave it at
  // 0.
  EXPECT_EQ(restore_from_txn(box.prefix()),
            "nothing was installed before; removed 0 partly installed entr(ies)");
  EXPECT_EQ(read_file(box.prefix() / "package.json"), "old package.json");
  EXPECT_FALSE(fs::exists(box.prefix() / "package-lock.json"));
  EXPECT_EQ(read_file(box.nm() / ".package-lock.json"), "old hidden lock");
  // .bin is rebuilt from the manifest, so stray disappears, and the two entries whose names
  // contain a slash are not created.
  EXPECT_EQ(entries(box.nm() / ".bin"), (Strings{"copied", "tool"}));
  // The link text is restored as recorded, although its target doesn't exist in this sandbox.
  EXPECT_EQ(fs::read_symlink(box.nm() / ".bin/tool"), "../tool/cli.js");
  // The copy must keep its execute bit, or the command could no longer be run.
  EXPECT_EQ(tv4::test::file_mode(box.nm() / ".bin/copied"), 0700u);
  EXPECT_FALSE(fs::exists(box.root() / "runtimes/node/escape"));
}

TEST(RestoreFromTxn, UnreadableManifestMeansNothingToRestore) {
  NpmSandbox box;
  fs::create_directories(txn_dir(box.prefix()) / "moved/0");
  // The JSON breaks off in the middle, as after an interrupted write. Without a readable list of
  // earlier packages the restore can't tell new from old, so it only removes the transaction
  // directory.
  write_file(txn_dir(box.prefix()) / "txn.json", "{\"before\": [");
  box.add_package("new", "1.0.0");
  EXPECT_EQ(restore_from_txn(box.prefix()), "nothing to restore");
  EXPECT_FALSE(fs::exists(txn_dir(box.prefix())));
  EXPECT_EQ(box.version_of("new"), "1.0.0");  // nothing is touched without a manifest
}

TEST(PrepareTxn, MovesThePackageAndItsInstalledDependencies) {
  NpmSandbox box;
  // Covers the dependency names that need care: alpha appears in both maps but must be moved once,
  // not-installed has no directory to move, and ../evil is not a valid package name.
  box.add_package("tool", "1.0.0", {{"zeta", "1"}, {"alpha", "1"}, {"not-installed", "1"}, {"../evil", "1"}},
                  {{"alpha", "1"}, {"opt", "1"}});
  for (const char* d : {"zeta", "alpha", "opt", "other"}) box.add_package(d, "1.0.0");
  fs::create_directories(box.nm() / ".bin");
  fs::create_symlink("../tool/x.js", box.nm() / ".bin/tool");
  ASSERT_TRUE(prepare_txn(box.prefix(), "tool"));
  auto m = manifest_from_json(read_file(txn_dir(box.prefix()) / "txn.json"));
  ASSERT_TRUE(m);
  // The package comes first, then its regular dependencies, then the optional ones.
  EXPECT_EQ(m->moved, (Strings{"tool", "alpha", "zeta", "opt"}));
  // Only direct dependencies travel with the package, so other stays. The .bin directory stays
  // too, with its links recorded in the manifest.
  EXPECT_EQ(entries(box.nm()), (Strings{".bin", "other"}));
  EXPECT_EQ(entries(txn_dir(box.prefix()) / "moved"), (Strings{"0", "1", "2", "3"}));
  EXPECT_EQ(m->bin, (std::vector<BinEntry>{{"tool", "../tool/x.js"}}));
  // And the restore undoes it completely.
  EXPECT_EQ(restore_from_txn(box.prefix()),
            "restored the previous 4 package(s); removed 0 partly installed entr(ies)");
  EXPECT_EQ(entries(box.nm()), (Strings{".bin", "alpha", "opt", "other", "tool", "zeta"}));
  EXPECT_EQ(box.version_of("tool"), "1.0.0");
}

TEST(PrepareTxn, ALinkAtTheTemporaryManifestIsRefused) {
  NpmSandbox box;
  box.add_package("tool", "1.0.0");
  const fs::path outside = box.prefix().parent_path() / "outside.txt";
  write_file(outside, "keep");
  fs::create_directories(txn_dir(box.prefix()));
  // The manifest is written under this temporary name, so a link here would send the text into
  // outside.txt.
  fs::create_symlink(outside, txn_dir(box.prefix()) / "txn.json.tmp");

  auto r = prepare_txn(box.prefix(), "tool");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (txn_dir(box.prefix()) / "txn.json.tmp").string() +
                           ": it is a symbolic link; refusing to write through it");
  EXPECT_EQ(read_file(outside), "keep");
  // The directory exists but holds no txn.json, and that alone doesn't count as an open
  // transaction.
  EXPECT_FALSE(txn_pending(box.prefix()));
  // The refusal has to come before any package is moved, since without a manifest nothing could
  // bring it back.
  EXPECT_EQ(box.version_of("tool"), "1.0.0");  // nothing was set aside
}

// Minutes never roll over into hours, so 3601 seconds is 60m 01s. Seconds get two digits once
// minutes are shown: 905 is 15 times 60 plus 5, giving 15m 05s.
TEST(FormatDuration, SecondsAndMinutes) {
  const std::pair<std::uint64_t, const char*> cases[] = {{0, "0s"},        {45, "45s"},     {59, "59s"},
                                                         {60, "1m 00s"},   {120, "2m 00s"}, {905, "15m 05s"},
                                                         {3601, "60m 01s"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(tv4::text::format_duration(s), text);
}

}  // namespace
