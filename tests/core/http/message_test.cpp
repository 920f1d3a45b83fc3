#include "http/message.hpp"

#include <gtest/gtest.h>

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
