#include "runtime/activity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::runtime::ActivityWatch;
using tv4::runtime::watched_usage;
using tv4::test::TempDir;
using tv4::test::write_file;

TEST(WatchedUsage, EmptyWatchIsAlwaysZero) {
  const auto a = watched_usage(ActivityWatch{});
  EXPECT_EQ(a.bytes, 0u);
  EXPECT_EQ(a.signature, 0u);
  EXPECT_EQ(watched_usage(ActivityWatch{}), a);
}

// The same sequence of changes seen through a plain and a fresh directory.
TEST(WatchedUsage, SignatureFollowsCreationRemovalAndSizeButNotNames) {
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh" : "plain");
    TempDir tmp;
    write_file(tmp / "sub" / "a.txt", "hello");
    ActivityWatch watch;
    (fresh ? watch.fresh : watch.plain).push_back(tmp.path());
    const auto base = watched_usage(watch);
    EXPECT_EQ(base.bytes, 5u);

    // A 0-byte file still changes the signature.
    write_file(tmp / "sub" / "empty", "");
    const auto with_empty = watched_usage(watch);
    EXPECT_EQ(with_empty.bytes, 5u);
    EXPECT_NE(with_empty.signature, base.signature);

    // A rename keeps it.
    fs::rename(tmp / "sub" / "a.txt", tmp / "renamed.txt");
    EXPECT_EQ(watched_usage(watch), with_empty);

    // Growth changes both.
    write_file(tmp / "renamed.txt", "hello world");
    const auto grown = watched_usage(watch);
    EXPECT_EQ(grown.bytes, 11u);
    EXPECT_NE(grown.signature, with_empty.signature);

    fs::remove(tmp / "sub" / "empty");
    write_file(tmp / "renamed.txt", "hello");
    EXPECT_EQ(watched_usage(watch), base);
  }
}

TEST(WatchedUsage, LinksAreNotFollowed) {
  TempDir tmp;
  write_file(tmp / "target" / "big", std::string(1000, 'x'));
  fs::create_directories(tmp / "watched");
  fs::create_directory_symlink(tmp / "target", tmp / "watched" / "dir-link");
  fs::create_symlink(tmp / "target" / "big", tmp / "watched" / "file-link");
  ActivityWatch watch;
  watch.plain.push_back(tmp / "watched");
  // Only the links' own sizes (their target texts) count.
  const auto expected = (tmp / "target").string().size() + (tmp / "target" / "big").string().size();
  EXPECT_EQ(watched_usage(watch).bytes, expected);
}

TEST(WatchedUsage, DotEntryRules) {
  struct Case {
    std::optional<std::string> package;
    std::string entry;
    bool matches;
  } cases[] = {
      // Unscoped names: the text between the dot and the last hyphen must be the name.
      {"my-tool", ".my-tool-Xa81bq", true},
      {"my-tool", ".my-tool", false},
      {"my-tool", ".my-tool2-abc", false},
      {"my-tool", ".my-abc", false},
      {"my-tool", "my-tool-abc", false},
      {"claude-code", ".claude-code-1-2", false},
      {"claude-code", ".claude-code-12", true},
      // Scope directories: every dot-entry counts.
      {std::nullopt, ".claude-code-a1b2", true},
      {std::nullopt, ".anything", true},
      {std::nullopt, "claude-code", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    TempDir tmp;
    ActivityWatch watch;
    watch.add_dir(tmp.path(), c.package);
    const auto base = watched_usage(watch);
    fs::create_directories(tmp / c.entry);
    const auto empty_dir = watched_usage(watch);
    EXPECT_EQ(empty_dir.signature != base.signature, c.matches);
    // A matching entry is walked like a plain directory.
    write_file(tmp / c.entry / "lib" / "index.js", "abc");
    EXPECT_EQ(watched_usage(watch).bytes, c.matches ? 3u : 0u);
  }
}

TEST(WatchedUsage, AtMostFiftyThousandEntriesPerRoot) {
  TempDir tmp;
  fs::create_directories(tmp / "big");
  for (int i = 0; i < 60'000; ++i) {
    const int fd = ::open((tmp / "big" / std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }
  write_file(tmp / "small" / "f", "xy");
  ActivityWatch watch;
  watch.plain = {tmp / "big", tmp / "small"};
  // The count starts again for every root.
  EXPECT_EQ(watched_usage(watch).bytes, 50'002u);
}

}  // namespace
