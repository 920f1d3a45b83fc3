#include "config_editor/toml_document.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <toml++/toml.h>
#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::config_editor::toml::Document;

std::string to_crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

fs::path corpus_dir() { return fs::path(TV4_SOURCE_DIR) / "tests/core/config_editor/toml_corpus"; }

TEST(TomlDocument, PrintsEveryCorpusDocumentBackByteForByte) {
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    std::string text = tv4::test::read_file(entry.path());
    for (const std::string& variant : {text, to_crlf(text)}) {
      SCOPED_TRACE(entry.path().filename().string() + (variant == text ? "" : " (CRLF)"));
      auto doc = Document::parse(variant);
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_EQ(doc->print(), variant);
      // The same text is valid for an independent reader.
      EXPECT_NO_THROW((void)::toml::parse(variant));
    }
    ++files;
  }
  EXPECT_GE(files, 5u);  // the corpus is really there
}

TEST(TomlDocument, RefusesInvalidDocumentsWithPositionAndWithoutQuotingThem) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;  // a prefix of the description
    std::size_t line;
  } cases[] = {
      {"missing_value", "a = \n", "expected a value", 1},
      {"unterminated_string", "k = 1\nkey = \"s3cr3t-token", "unterminated string", 2},
      {"two_pairs_on_a_line", "a = 1 b = 2\n", "expected the end of the line", 1},
      {"leading_zero", "a = 01\n", "invalid value", 1},
      {"double_underscore", "a = 1__0\n", "invalid value", 1},
      {"inline_trailing_comma", "a = {b = 1,}\n", "expected a key", 1},
      {"newline_in_inline_table", "a = { b = 1\n}\n", "expected ',' or '}' in an inline table", 1},
      {"literal_with_newline", "k = 'v\n'\n", "unterminated string", 1},
      {"surrogate_escape", "a = \"\\uD800\"\n", "escape is not a unicode scalar value", 1},
      {"bad_escape", "a = \"\\x41\"\n", "invalid escape sequence", 1},
      {"lone_carriage_return", "x = 1\r", "expected the end of the line", 1},
      {"control_in_comment", "# bad \x01 comment\n", "control character not allowed here", 1},
      {"array_without_comma", "a = [1 2]\n", "expected ',' or ']' in an array", 1},
      {"invalid_utf8", "a = 1\nb = \"\xff\"\n", "invalid UTF-8", 2},
      {"deep_nesting", "a = " + std::string(300, '[') + std::string(300, ']') + "\n",
       "values nested too deeply", 1},
      {"six_quotes_closing", "a = \"\"\"x\"\"\"\"\"\"\n", "too many quotes", 1},
      {"bare_key_with_dot_space", "a. = 1\n", "expected a key", 1},
      {"unclosed_header", "[t\n", "expected ']' to close the table header", 1},
      // Rules on keys and tables.
      {"duplicate_key", "a = 1\na = 2\n", "", 2},
      {"duplicate_table", "[t]\n[t]\n", "", 2},
      {"table_over_value", "[a]\nb = 1\n[a.b]\n", "", 3},
      {"extend_inline_table", "a = {x = 1}\n[a]\n", "", 2},
      {"header_over_dotted_table", "[fruit]\napple.color = \"red\"\n[fruit.apple]\n", "", 3},
      {"table_over_array_of_tables", "[[a]]\n[a]\n", "", 2},
      {"month_out_of_range", "a = 1979-13-01\n", "", 1},
      {"integer_overflow", "a = 9223372036854775808\n", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc);
    const auto& e = doc.error();
    EXPECT_TRUE(e.description.starts_with(c.description)) << e.description;
    EXPECT_FALSE(e.description.empty());
    EXPECT_EQ(e.line, c.line);
    EXPECT_GE(e.column, 1u);
    std::string msg = e.message();
    EXPECT_NE(msg.find(fmt::format("at line {}, column {}", e.line, e.column)), std::string::npos) << msg;
    for (const char* content : {"s3cr3t", "1979", "922337", "fruit", "apple", "13-01"})
      EXPECT_EQ(msg.find(content), std::string::npos) << msg;
  }
}

}  // namespace
