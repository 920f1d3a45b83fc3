/*
 * Checks how version text turns into a triple of numbers and how a found version is judged against
 * an optional minimum. The table pairs each text with its triple, or with nullopt where parsing
 * must refuse it.
 */
#include "npm_install/node_version.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tv4::npm_install::VersionTriple;

// Missing parts count as zero, so "18.2" gives 18.2.0, while an empty part, as in "1..3", is
// refused. The largest 64-bit number still parses and one more is refused instead of wrapping to
// 0.
TEST(ParseVersion, Forms) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> expected;
  } cases[] = {
      {"v22.16.0", VersionTriple{22, 16, 0}},
      {"  V1.2.3\n", VersionTriple{1, 2, 3}},
      {"22", VersionTriple{22, 0, 0}},
      {"18.2", VersionTriple{18, 2, 0}},
      {"1.2.3-beta.1", VersionTriple{1, 2, 3}},
      {"1.2.3+build.7", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ULL, 0, 0}},
      {"18446744073709551616", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.", std::nullopt},
      {"vv1", std::nullopt},
      {"+1.2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1.x", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::npm_install::parse_version(c.text), c.expected) << c.text;
}

TEST(VersionAtLeast, ComparesTriples) {
  using tv4::npm_install::version_at_least;
  EXPECT_TRUE(version_at_least("v22.16.0", "22.16.0"));
  // The minor number decides before the patch, so 15.9 stays below 16.0.
  EXPECT_FALSE(version_at_least("v22.15.9", "22.16.0"));
  EXPECT_TRUE(version_at_least("v22.16.1", "22.16"));
  EXPECT_TRUE(version_at_least("v9.0.0", std::nullopt));
  // An unreadable version fails even with no minimum set, and an unreadable minimum fails even
  // 30.0.0.
  EXPECT_FALSE(version_at_least("garbage", std::nullopt));
  EXPECT_FALSE(version_at_least("v30.0.0", "not a minimum"));
}

}  // namespace
