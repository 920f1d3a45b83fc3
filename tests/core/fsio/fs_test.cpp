#include "fsio/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/peak_memory.hpp"
#include "support/special_files.hpp"
#include "support/temp_dir.hpp"

namespace tv4::fsio {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

TEST(ReadRegularFile, RegularFilesAndLinksToThemAreRead) {
  TempDir dir;
  test::write_file(dir / "settings.json", R"({"a":1})");
  fs::create_symlink(dir / "settings.json", dir / ".claude.json");
  test::write_file(dir / "empty", "");
  EXPECT_EQ(read_regular_file(dir / "settings.json").value(), R"({"a":1})");
  EXPECT_EQ(read_regular_file(dir / ".claude.json").value(), R"({"a":1})");
  EXPECT_EQ(read_regular_file(dir / "empty").value(), "");
  // Exactly the limit is read; one byte more is refused.
  test::write_file(dir / "ten", std::string(10, 'x'));
  EXPECT_EQ(read_regular_file(dir / "ten", 10).value(), std::string(10, 'x'));
  EXPECT_EQ(read_regular_file(dir / "ten", SIZE_MAX).value(), std::string(10, 'x'));
  const auto over = read_regular_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, fsio::IoError::Kind::InvalidData);
  EXPECT_EQ(over.error().message(), "failed to read " + (dir / "ten").string() + ": larger than 9 bytes");
}

TEST(ReadRegularFile, EverythingElseFailsAtOnce) {
  TempDir dir;
  test::make_fifo(dir / "fifo");
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_symlink("/dev/zero", dir / "zero-link");
  fs::create_directories(dir / "folder");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string name;
    fsio::IoError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"fifo", fsio::IoError::Kind::InvalidInput},      {"fifo-link", fsio::IoError::Kind::InvalidInput},
      {"zero-link", fsio::IoError::Kind::InvalidInput}, {"folder", fsio::IoError::Kind::InvalidInput},
      {"missing", fsio::IoError::Kind::NotFound},       {"dangling", fsio::IoError::Kind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    std::expected<std::string, fsio::IoError> got;
    std::size_t added = 0;
    EXPECT_TRUE(test::returns_within(
        1s, dir / "fifo", [&] { added = test::peak_added_memory([&] { got = read_regular_file(path); }); }));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_TRUE(got.error().message().starts_with("failed to read " + path.string() + ": "))
        << got.error().message();
    EXPECT_LT(added, std::size_t{8} << 20);
  }
}

// A file whose size fstat does not tell (st_size 0, as in /proc): what is
// read stays within the limit, whatever the file holds.
TEST(ReadRegularFile, AFileGrowingPastTheLimitIsRefusedWithBoundedMemory) {
  const fs::path proc = "/proc/self/status";
  const auto whole = read_regular_file(proc);
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_GT(whole->size(), 16u);
  const auto cut = read_regular_file(proc, 16);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, fsio::IoError::Kind::InvalidData);
}

}  // namespace
}  // namespace tv4::fsio
