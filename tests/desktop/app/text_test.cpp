#include "app/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tv4::app;

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(trim("\u3000\u00a0x\u2028"), "x");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\xff "), "\xff");
  EXPECT_EQ(trim("\u200bx"), "\u200bx");  // zero-width space is not white space
}

TEST(ParseU16, DigitsWithOptionalPlus) {
  EXPECT_EQ(parse_u16("0"), 0);
  EXPECT_EQ(parse_u16("+65535"), 65535);
  EXPECT_EQ(parse_u16("00080"), 80);
  for (const char* bad : {"", "+", "65536", "99999999999999999999", "-1", " 1", "1 ", "1_0", "++1", "0x1"}) {
    EXPECT_EQ(parse_u16(bad), std::nullopt) << bad;
  }
}

}  // namespace
