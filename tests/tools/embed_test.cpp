#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "test_tree.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kTree = fs::path(TV4_SOURCE_DIR) / "tests/tools/fixture_tree";

TEST(EmbedTree, HoldsEveryFileWithItsRelativePathAndExactBytes) {
  const auto& bundle = tv4::embedded::test_tree();
  std::size_t on_disk = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kTree)) {
    if (!entry.is_regular_file()) continue;
    ++on_disk;
    const std::string rel = entry.path().lexically_relative(kTree).generic_string();
    const auto* file = bundle.find(rel);
    ASSERT_NE(file, nullptr) << rel;
    EXPECT_EQ(file->data, tv4::test::read_file(entry.path())) << rel;
  }
  EXPECT_EQ(bundle.files().size(), on_disk);
}

TEST(EmbedTree, FilesAreSortedAndLookupMissesCleanly) {
  const auto& bundle = tv4::embedded::test_tree();
  for (std::size_t i = 1; i < bundle.files().size(); ++i) {
    EXPECT_LT(bundle.files()[i - 1].path, bundle.files()[i].path);
  }
  EXPECT_EQ(bundle.find("sub"), nullptr);
  EXPECT_EQ(bundle.find("missing.txt"), nullptr);
  EXPECT_EQ(bundle.find("/hello.txt"), nullptr);
  ASSERT_NE(bundle.find("sub/deeper/blob.bin"), nullptr);
  EXPECT_EQ(bundle.find("sub/deeper/blob.bin")->data.size(), 14u);
  EXPECT_EQ(bundle.find("sub/deeper/blob.bin")->data[0], '\0');
}

}  // namespace
