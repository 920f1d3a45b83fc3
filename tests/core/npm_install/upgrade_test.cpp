/*
 * Checks how a global npm upgrade that was cut short is repaired, using real folders and symlinks
 * in a temporary directory. A finish test sets up an installed state, takes a snapshot with
 * backup_installed_package and hands it to finish_upgrade, then compares the returned message and
 * the tree left on disk. Where a test imitates an interrupted npm, it disturbs the tree between
 * those two calls: the snapshot must come first, because entries absent from it count as new.
 */
#include "npm_install/upgrade.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "npm_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::npm_install;
using tv4::test::entries;
using tv4::test::read_file;
using tv4::test::write_file;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A global npm prefix: lib/node_modules and bin.
struct GlobalPrefix {
  // Must stay the first member: nm and bin are built from it, and members are initialised in
  // declaration order.
  tv4::test::TempDir tmp;
  fs::path nm = tmp / "lib/node_modules";
  fs::path bin = tmp / "bin";

  GlobalPrefix() {
    fs::create_directories(nm);
    fs::create_directories(bin);
  }
  // A complete package folder with one command.
  void package(const std::string& folder, const std::string& name, const std::string& version) const {
    // A scoped name such as "@s/a" needs two levels, so the scope folder is created along with the
    // package folder.
    fs::create_directories(nm / folder);
    write_file(nm / folder / "package.json",
               R"({"name":")" + name + R"(","version":")" + version + R"(","bin":{"tool":"cli.js"}})");
    write_file(nm / folder / "cli.js", "#!/usr/bin/env node\n");
    // Leaves the script without any execute bit, so a bit found later must have been set by
    // finish_upgrade.
    fs::permissions(nm / folder / "cli.js", fs::perms::owner_read | fs::perms::owner_write);
  }
  // The target is relative to bin and need not exist. Creating the link throws if the name is
  // already taken, so a test must move an old link away first.
  void link(const std::string& name, const std::string& package) const {
    fs::create_symlink("../lib/node_modules/" + package + "/cli.js", bin / name);
  }
  std::string version(const std::string& folder) const {
    auto j = nlohmann::json::parse(read_file(nm / folder / "package.json"));
    return j["version"];
  }
};

// An unscoped package owns its folder and the dot folders built from its name, while "tool-extra"
// merely shares a prefix. A scoped package is recorded with its whole scope, so "@s/b" counts for
// "@s/a" but "@t/c" does not.
TEST(UpgradeBackup, RecordsOnlyThePackagesEntries) {
  GlobalPrefix g;
  g.package("tool", "tool", "1.0.0");
  g.package(".tool-AbC123", "tool", "0.9.0");
  g.package("tool-extra", "tool-extra", "1.0.0");
  g.package("@s/a", "@s/a", "1.0.0");
  g.package("@s/b", "@s/b", "1.0.0");
  g.package("@t/c", "@t/c", "1.0.0");
  g.link("tool", "tool");
  auto unscoped = backup_installed_package(g.nm, "tool");
  ASSERT_TRUE(unscoped);
  EXPECT_EQ(unscoped->installed_before, (std::set<std::string>{".tool-AbC123", "tool"}));
  EXPECT_EQ(unscoped->bin_dir, g.bin);
  EXPECT_EQ(unscoped->bins_before, std::set<std::string>{"tool"});
  auto scoped = backup_installed_package(g.nm, "@s/a");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->installed_before, (std::set<std::string>{"@s/a", "@s/b"}));
  // A name that would climb out of node_modules gives an empty result instead of a snapshot.
  EXPECT_FALSE(backup_installed_package(g.nm, "../x"));
  // Outside a lib directory there is no bin directory.
  auto elsewhere = backup_installed_package(g.tmp / "node_modules", "tool");
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->bin_dir);
}

TEST(UpgradeWatch, PackageFolderExtraDirsAndAsideFolders) {
  GlobalPrefix g;
  // Neither package is installed here, so the snapshot and the watch paths must work for a package
  // folder that does not exist yet.
  auto scoped = upgrade_watch(*backup_installed_package(g.nm, "@s/a"), {g.tmp / "dl"});
  EXPECT_EQ(scoped.plain, std::vector<fs::path>{g.nm / "@s/a"});
  EXPECT_EQ(scoped.fresh, std::vector<fs::path>{g.tmp / "dl"});
  ASSERT_EQ(scoped.dot_entries.size(), 1u);
  EXPECT_EQ(scoped.dot_entries[0].dir, g.nm / "@s");
  // A scope folder is watched without a package name, in line with the snapshot covering the whole
  // scope. The shared node_modules folder carries the name.
  EXPECT_FALSE(scoped.dot_entries[0].package_name);
  auto plain = upgrade_watch(*backup_installed_package(g.nm, "tool"), {});
  ASSERT_EQ(plain.dot_entries.size(), 1u);
  EXPECT_EQ(plain.dot_entries[0].dir, g.nm);
  EXPECT_EQ(plain.dot_entries[0].package_name, "tool");
}

TEST(FinishUpgrade, NothingChangedYet) {
  GlobalPrefix g;
  g.package("tool", "tool", "1.0.0");
  g.link("tool", "tool");
  auto b = *backup_installed_package(g.nm, "tool");
  fs::create_directories(g.tmp / "cache/partial");  // npm was still downloading
  EXPECT_EQ(finish_upgrade(b), "upgrade stopped before npm changed the installed version");
  EXPECT_EQ(g.version("tool"), "1.0.0");
}

TEST(FinishUpgrade, PreviousVersionComesBackFromItsAsideFolder) {
  struct Case {
    std::string package;
    std::string aside;
  };
  for (const Case& c :
       {Case{"tool", ".tool-AbC123"}, Case{"@anthropic-ai/claude-code", "@anthropic-ai/.claude-code-x9"}}) {
    GlobalPrefix g;
    g.package(c.package, c.package, "1.0.0");
    g.link("tool", c.package);
    auto b = *backup_installed_package(g.nm, c.package);
    // npm moved the old folder aside, half-unpacked the new one and dropped the link.
    fs::rename(g.nm / c.package, g.nm / c.aside);
    fs::create_directories(g.nm / c.package / "lib");
    // This folder has files but no package.json, while the aside folder is complete, so the aside
    // one is put back.
    write_file(g.nm / c.package / "lib/half.js", "partial");
    fs::remove(g.bin / "tool");

    EXPECT_EQ(finish_upgrade(b), "upgrade stopped, previous version restored; 1 command link(s) made again")
        << c.package;
    EXPECT_EQ(g.version(c.package), "1.0.0");
    EXPECT_FALSE(fs::exists(g.nm / c.aside));
    EXPECT_EQ(fs::read_symlink(g.bin / "tool"), "../lib/node_modules/" + c.package + "/cli.js");
    // exists() follows the link and so proves that the script is there; read_symlink above
    // compares only the stored text.
    EXPECT_TRUE(fs::exists(g.bin / "tool"));
    EXPECT_NE(fs::status(g.nm / c.package / "cli.js").permissions() & fs::perms::others_exec,
              fs::perms::none);
  }
}

// A link that still exists under its aside name is renamed back, not made anew, so the message
// carries no link count.
TEST(FinishUpgrade, AsideCommandLinkIsMovedBack) {
  GlobalPrefix g;
  g.package("tool", "tool", "1.0.0");
  g.link("tool", "tool");
  auto b = *backup_installed_package(g.nm, "tool");
  fs::rename(g.bin / "tool", g.bin / ".tool-Zz9");
  EXPECT_EQ(finish_upgrade(b), "upgrade stopped, previous version restored");
  EXPECT_EQ(entries(g.bin), Strings{"tool"});
}

TEST(FinishUpgrade, NewVersionKeptWhenNpmWasClearingTheOldOne) {
  GlobalPrefix g;
  g.package("tool", "tool", "1.0.0");
  g.link("tool", "tool");
  auto b = *backup_installed_package(g.nm, "tool");
  // The complete new version sits in place; the emptied old one is aside.
  g.package("tool", "tool", "2.0.0");
  // Without a package.json this folder cannot serve as a version to restore, so the complete 2.0.0
  // in place wins and the leftover is deleted.
  fs::create_directories(g.nm / ".tool-Q1w2e3/lib");
  fs::rename(g.bin / "tool", g.bin / ".tool-Rr55");
  g.link("tool", "tool");
  EXPECT_EQ(finish_upgrade(b),
            "upgrade stopped while npm was clearing away the previous version; the new version was kept");
  EXPECT_EQ(g.version("tool"), "2.0.0");
  EXPECT_EQ(entries(g.nm), Strings{"tool"});
  EXPECT_EQ(entries(g.bin), Strings{"tool"});
}

// In the first block nothing was installed at snapshot time, so there is no version to go back to,
// and even a folder with a full package.json is removed.
TEST(FinishUpgrade, PartlyInstalledEntriesOfThePackageOnly) {
  {
    // Unscoped: a new folder with another name is not the package's.
    GlobalPrefix g;
    auto b = *backup_installed_package(g.nm, "tool");
    g.package("tool", "tool", "2.0.0-partial");
    fs::create_directories(g.nm / "tool-helper");
    fs::create_directories(g.nm / ".other-Ab12");
    g.link("tool", "tool");
    // New since the snapshot, like the "tool" link, but it leads to another package's folder and
    // therefore stays.
    fs::create_symlink("../lib/node_modules/elsewhere/x.js", g.bin / "foreign");
    EXPECT_EQ(finish_upgrade(b), "upgrade stopped; the partly installed files were removed");
    EXPECT_EQ(entries(g.nm), (Strings{".other-Ab12", "tool-helper"}));
    EXPECT_EQ(entries(g.bin), Strings{"foreign"});
  }
  {
    // Scoped: every new folder of the same scope goes, another scope stays.
    GlobalPrefix g;
    g.package("@s/a", "@s/a", "1.0.0");
    g.link("tool", "@s/a");
    auto b = *backup_installed_package(g.nm, "@s/a");
    fs::create_directories(g.nm / "@s/new-dep");
    fs::create_directories(g.nm / "@t/other");
    EXPECT_EQ(finish_upgrade(b), "upgrade stopped; the partly installed files were removed");
    EXPECT_EQ(entries(g.nm / "@s"), Strings{"a"});
    EXPECT_EQ(entries(g.nm / "@t"), Strings{"other"});
  }
}

TEST(FinishUpgrade, WhatCannotBeRepairedIsCountedWithTheRepairCommand) {
  GlobalPrefix g;
  g.package("tool", "tool", "1.0.0");
  auto b = *backup_installed_package(g.nm, "tool");
  // Both copies lost their package.json: neither can be trusted.
  fs::rename(g.nm / "tool", g.nm / ".tool-AbC123");
  fs::remove(g.nm / ".tool-AbC123/package.json");
  fs::create_directories(g.nm / "tool");
  EXPECT_EQ(
      finish_upgrade(b),
      "upgrade stopped before npm changed the installed version; 1 item(s) could not be restored: run `npm "
      "install -g tool` to repair it");
  // The damaged aside folder is reported and left on disk, not deleted, as it holds what remains
  // of the old files.
  EXPECT_TRUE(fs::exists(g.nm / ".tool-AbC123"));
}

// Of the five commands in the manifest only "ok" is linked. "../evil" would land outside bin,
// "../../x" and "/bin/sh" point outside the package folder, and ".hidden" is a dot name. The
// dangling "ok" link is replaced even though npm changed nothing after the snapshot.
TEST(FinishUpgrade, RelinkSkipsCommandsThatCouldLeaveTheFolder) {
  GlobalPrefix g;
  fs::create_directories(g.nm / "tool");
  write_file(
      g.nm / "tool/package.json",
      R"({"name":"tool","bin":{"ok":"cli.js","../evil":"cli.js","up":"../../x","abs":"/bin/sh",".hidden":"a"}})");
  write_file(g.nm / "tool/cli.js", "x");
  fs::create_symlink("../lib/node_modules/tool/gone.js", g.bin / "ok");  // dangling
  auto b = *backup_installed_package(g.nm, "tool");
  EXPECT_EQ(finish_upgrade(b),
            "upgrade stopped before npm changed the installed version; 1 command link(s) made again");
  EXPECT_EQ(entries(g.bin), Strings{"ok"});
  EXPECT_EQ(fs::read_symlink(g.bin / "ok"), "../lib/node_modules/tool/cli.js");
}

}  // namespace
