#include "app/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tv4::app;

TEST(Utf8, ValidityAndLossyDecoding) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"zh 中文 ✓ 😀", true, "zh 中文 ✓ 😀"},
      {"a\xff"
       "b",
       false,
       "a\uFFFD"
       "b"},
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},                      // overlong
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xe4\xb8", false, "\uFFFD"},                            // cut short
      {"\xe4\xb8"
       "x",
       false,
       "\uFFFD"
       "x"},
      {std::string("nul\0ok", 6), true, std::string("nul\0ok", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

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
