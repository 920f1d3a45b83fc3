#include "http/message.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "text/text.hpp"

namespace tv4::http {
namespace {

TEST(HeaderText, TokensAndValues) {
  EXPECT_TRUE(is_token("x-tolvane-token"));
  EXPECT_TRUE(is_token("Content-Type"));
  for (const char* bad : {"", "a b", "a:b", "a\r\nb", "ä"}) EXPECT_FALSE(is_token(bad)) << bad;
  EXPECT_TRUE(is_valid_header_value("text/html; charset=utf-8"));
  EXPECT_TRUE(is_valid_header_value(""));
  for (std::string bad : {std::string("a\r\nX-Evil: 1"), std::string("a\nb"), std::string("a\0b", 3)})
    EXPECT_FALSE(is_valid_header_value(bad));
  EXPECT_TRUE(is_visible_ascii("localhost:1\t"));
  EXPECT_FALSE(is_visible_ascii("h\xc3\xa9st"));
  EXPECT_FALSE(is_visible_ascii("a\x01"));
}

// The checks take eight bytes at a time: every byte value, at every place of
// a block and of the tail, next to a tab (which the word test flags but the
// byte rule may allow), must get the byte rule's answer.
TEST(HeaderText, WordChecksAgreeWithTheByteRules) {
  struct Case {
    const char* name;
    std::function<bool(std::string_view)> check;
    std::function<bool(unsigned char)> allowed;
  };
  const auto token_byte = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  const Case cases[] = {
      {"token", [](std::string_view s) { return is_token(s); },
       [&](unsigned char c) { return c < 0x80 && token_byte(c); }},
      {"value", [](std::string_view s) { return is_valid_header_value(s); },
       [](unsigned char c) { return c != '\r' && c != '\n' && c != 0; }},
      {"no controls", [](std::string_view s) { return text::lacks_controls(s); },
       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }},
      {"visible", [](std::string_view s) { return is_visible_ascii(s); },
       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {1, 7, 8, 9, 15, 16, 21}) {
      for (std::size_t at = 0; at < size; ++at) {
        for (std::size_t tab_at : {at, (at + 3) % size}) {
          for (int b = 0; b < 256; ++b) {
            std::string s(size, 'a');
            if (c.allowed('\t')) s[tab_at] = '\t';
            s[at] = static_cast<char>(b);
            const bool want = c.allowed(static_cast<unsigned char>(b));
            if (c.check(s) != want) {
              ADD_FAILURE() << c.name << ": byte " << b << " at " << at << " of " << size;
              return;
            }
          }
        }
      }
    }
  }
}

// Names are compared a word at a time: every pair of bytes, at every place
// of a word and of the overlapping last one, must compare as the byte rule
// has it (only 'A' to 'Z' fold; bytes past ASCII never do).
TEST(HeaderText, CaseBlindCompareAgreesWithTheByteRule) {
  const auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; };
  const std::string mixed = "cOnTeNt-LeNgTh-X-aPi-KeY";
  for (std::size_t size : {1, 7, 8, 9, 15, 16, 17, 24}) {
    std::string a = mixed.substr(0, size), b = a;
    for (char& ch : b)
      ch = std::isupper(static_cast<unsigned char>(ch)) ? std::tolower(ch) : std::toupper(ch);
    ASSERT_TRUE(text::ascii_iequals(a, b)) << a << " / " << b;
    EXPECT_FALSE(text::ascii_iequals(a, b + "x"));
    for (std::size_t at = 0; at < size; ++at) {
      std::string p = a, q = b;
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          p[at] = static_cast<char>(x);
          q[at] = static_cast<char>(y);
          if (text::ascii_iequals(p, q) != (fold(x) == fold(y))) {
            ADD_FAILURE() << "bytes " << x << " and " << y << " at " << at << " of " << size;
            return;
          }
        }
      }
    }
  }
}

TEST(Query, DecodesPairsAndReportsRepeatsAndBadNumbers) {
  auto q = Query::parse("token=a%2Bb&shell=app+x&limit=12&empty=&flag");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->text("token").value(), "a+b");
  EXPECT_EQ(q->text("shell").value(), "app x");
  EXPECT_EQ(q->text("empty").value(), "");
  EXPECT_EQ(q->text("flag").value(), "");
  EXPECT_EQ(q->text("missing").value(), std::nullopt);
  EXPECT_EQ(q->u64("limit").value(), 12u);

  auto repeated = Query::parse("a=1&a=2");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->text("a").error(), "duplicate field `a`");
  auto notnum = Query::parse("limit=ten");
  EXPECT_FALSE(notnum->u64("limit"));
  EXPECT_FALSE(Query::parse("a=%zz"));
  EXPECT_FALSE(Query::parse("a=%FF"));  // not UTF-8
}

TEST(Utf8, RejectsBrokenOverlongAndSurrogateForms) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("\xe4\xb8\xad\xf0\x9f\x98\x80"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

}  // namespace
}  // namespace tv4::http
