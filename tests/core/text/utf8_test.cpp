/*
 * Runs a table of byte strings through the lossy UTF-8 decoder and the validity check, so each row
 * pins both the repaired text and whether the input was well formed.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidPart) {
  // U+FFFD as bytes. Rows expect one per maximal invalid part: E2 82 is a valid start cut short
  // and gives one, while ED cannot be followed by A0, so ED A0 80 gives three.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {"a\xFF"
       "b",
       "a" + r + "b", false},
      {"\xE2\x82", r, false},                      // truncated: one replacement
      {"\xE2\x82x", r + "x", false},               // the ASCII byte after it survives
      {"\xC0\xAF", r + r, false},                  // overlong
      {"\xED\xA0\x80", r + r + r, false},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
      {"\x80\x80", r + r, false},                  // lone continuation bytes
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::text::decode_utf8_lossy(c.in), c.out);
    EXPECT_EQ(tv4::text::is_valid_utf8(c.in), c.valid);
  }
}

}  // namespace
