#include "config_editor/patch_yaml.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config_editor/values.hpp"
#include "patch_merge/patch_merge.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::config_editor;
using nlohmann::json;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

PatchEntry set(std::string path, json value) { return {std::move(path), std::move(value)}; }
PatchEntry del(std::string path) { return {std::move(path), std::nullopt}; }

TEST(PatchYaml, GoldenEdits) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<PatchEntry> entries;
    std::string after;
  } cases[] = {
      {"empty_file_nested_set", "", {set("a.b", "x")}, "a:\n  b: x\n"},
      {"missing_file", std::nullopt, {set("model", "m")}, "model: m\n"},
      {"comment_carried_over",
       "model: gpt-4  # main model\nother: 1\n",
       {set("model", "gpt-5")},
       "model: gpt-5 # main model\nother: 1\n"},
      {"block_replaced_trailing_comments_stay",
       "a:\n  b: 1\n  c:\n    d: 2\n\n# after\nz: 1\n",
       {set("a", "flat")},
       "a: flat\n\n# after\nz: 1\n"},
      {"empty_flow_parent_rewritten", "env: {}  # vars\n", {set("env.K", "v")}, "env: # vars\n  K: v\n"},
      {"null_parent_rewritten", "env: null\n", {set("env.K", "v")}, "env:\n  K: v\n"},
      {"tilde_parent_rewritten", "env: ~\nz: 1\n", {set("env.K", "v")}, "env:\n  K: v\nz: 1\n"},
      {"quoting",
       "",
       {set("v", json::array({"yes", "no", "1e5", "inf", " x", "two words", "a:b", "#x", ""}))},
       "v:\n  - \"yes\"\n  - \"no\"\n  - \"1e5\"\n  - \"inf\"\n  - \" x\"\n  - two words\n  - \"a:b\"\n"
       "  - \"#x\"\n  - \"\"\n"},
      {"array_of_objects_and_empty_containers",
       "",
       {set("list", json::array({{{"k", 1}, {"a", "b"}}})), set("none", json::array()),
        set("obj", json::object())},
       "list:\n  - {\"a\":\"b\",\"k\":1}\nnone: []\nobj: {}\n"},
      {"object_value_sorted_and_nested",
       "",
       {set("env", {{"Z", 1}, {"A", {{"x", true}}}})},
       "env:\n  A:\n    x: true\n  Z: 1\n"},
      {"key_under_two_parents",
       "x:\n  name: 1\ny:\n  name: 2\n",
       {set("y.name", 3)},
       "x:\n  name: 1\ny:\n  name: 3\n"},
      {"insert_at_end_of_deepest_parent",
       "root:\n  a: 1\nother: 2\n",
       {set("root.b.c", 3)},
       "root:\n  a: 1\n  b:\n    c: 3\nother: 2\n"},
      {"remove_then_set_again_through_a_flow_mapping",
       "env: {A: 1}\nz: 1\n",
       {del("env.A"), set("env", {{"B", 2}})},
       "env:\n  B: 2\nz: 1\n"},
      {"remove_block_and_missing_path",
       "a:\n  b: 1\n  c: 2\nd: 3\n",
       {del("a.b"), del("nope.x")},
       "a:\n  c: 2\nd: 3\n"},
      {"sequence_at_key_indentation_is_part_of_the_block",
       "plugins:\n- a\n- b\nz: 1\n",
       {set("plugins", {"c"})},
       "plugins:\n  - c\nz: 1\n"},
      {"crlf_kept", "a: 1\r\nb: 2\r\n", {set("c", 3)}, "a: 1\r\nb: 2\r\nc: 3\r\n"},
      {"no_final_newline_stays_so", "a: 1", {set("b", 2)}, "a: 1\nb: 2"},
      {"quoted_key_matched", "\"my.key\": 1\n", {set("\"my.key\"", 2)}, "my.key: 2\n"},
      {"comment_only_file_is_edited", "# settings\n", {set("a", 1)}, "# settings\na: 1\n"},
      {"new_key_goes_before_the_end_marker", "a: 1\n...\n", {set("b", 2)}, "a: 1\nb: 2\n...\n"},
      {"end_marker_with_comment_and_start_marker",
       "---\na:\n  y: 1\n... # end\n# trailer\n",
       {set("b.c", 2), set("a.x", 3)},
       "---\na:\n  y: 1\n  x: 3\nb:\n  c: 2\n... # end\n# trailer\n"},
      {"key_that_would_add_lines_is_quoted",
       "a: 1\n",
       {set("\"x\nevil: 1\"", "v"), set("\"k: v\".\"#c\"", 1)},
       "a: 1\n\"x\\nevil: 1\": v\n\"k: v\":\n  \"#c\": 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "settings.yml";
    if (c.before) write_file(path, *c.before);
    auto r = patch_yaml(path, c.entries);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_file(path), c.after);
  }
}

TEST(PatchYaml, RefusedResultsLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<PatchEntry> entries;
    std::string message;  // prefix
  } cases[] = {
      {"removing_the_only_key",
       "a: 1\n",
       {del("a")},
       "yaml parse error: expected exactly one YAML document, found 0"},
      {"two_documents",
       "a: 1\n---\nb: 2\n",
       {set("c", 1)},
       "yaml parse error: expected exactly one YAML document, found 2"},
      {"children_under_a_number", "a: 5\n", {set("a.b", 1)}, "yaml parse error: "},
      {"invalid_path", "a: 1\n", {set("a..b", 1)}, "invalid patch path 'a..b'"},
      // Keys the line scan cannot read: a set must not add a second copy.
      {"explicit_key", "? a\n: 1\n", {set("a", 2)}, "yaml parse error: the key 'a' would appear twice"},
      {"hash_inside_key", "a#b: 1\n", {set("a#b", 2)}, "yaml parse error: the key 'a#b' would appear twice"},
      {"key_starting_with_a_dash",
       "x: 0\n-foo: 1\n",
       {set("-foo", 2)},
       "yaml parse error: the key '-foo' would appear twice"},
      {"key_ending_in_a_colon",
       "a:: 1\n",
       {set("a:", 2)},
       "yaml parse error: the key 'a:' would appear twice"},
      {"explicit_key_under_a_parent",
       "p:\n  ? k\n  : 1\n",
       {set("p.k", 2)},
       "yaml parse error: the key 'k' would appear twice"},
      {"explicit_parent",
       "? p\n: {k: 1}\n",
       {set("p.k", 2)},
       "yaml parse error: the key 'p' would appear twice"},
      {"removing_a_key_of_a_flow_mapping",
       "env: {A: 1, B: 2}\n",
       {del("env.A")},
       "yaml parse error: the key 'env.A' is written in a form the editor cannot locate"},
      {"removing_an_explicit_key",
       "? a\n: 1\nb: 2\n",
       {del("a")},
       "yaml parse error: the key 'a' is written"},
      // A broken original is not edited, whatever the entries are.
      {"unclosed_quote", "key: \"missing quote\n", {set("new", 1)}, "yaml parse error: "},
      {"unclosed_single_quote", "key: 'open\nother: 1\n", {set("other", 2)}, "yaml parse error: "},
      {"bad_indentation", "a:\n  b: 1\n c: 2\n", {set("d", 1)}, "yaml parse error: "},
      {"two_documents_before_any_edit",
       "a: 1\n---\nb: 2\n",
       {del("b")},
       "yaml parse error: expected exactly one YAML document, found 2"},
      {"content_after_the_end_marker",
       "a: 1\n...\nb: 2\n",
       {set("c", 1)},
       "yaml parse error: expected exactly one YAML document, found 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "settings.yml";
    write_file(path, c.before);
    auto r = patch_yaml(path, c.entries);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_EQ(read_file(path), c.before);
  }
}

TEST(PatchYaml, ScalarsThatWouldBeMisreadAreQuoted) {
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {"plain", "plain"},
      {"two words", "two words"},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"ON", "\"ON\""},
      {"off", "\"off\""},
      {"~", "\"~\""},
      {"1e5", "\"1e5\""},
      {"inf", "\"inf\""},
      {"-Infinity", "\"-Infinity\""},
      {"nan", "\"nan\""},
      {"12", "\"12\""},
      {"1.", "\"1.\""},
      {".5", "\".5\""},
      {"0x1F", "\"0x1F\""},
      {"0o17", "\"0o17\""},
      {"0xZZ", "0xZZ"},
      {".inf", "\".inf\""},
      {"-.Inf", "\"-.Inf\""},
      {".NaN", "\".NaN\""},
      {".5x", ".5x"},
      {"|", "\"|\""},
      {">-", "\">-\""},
      {"- x", "\"- x\""},
      {"-x", "-x"},
      {"?", "\"?\""},
      {"`x", "\"`x\""},
      {"tab\tinside", "\"tab\\tinside\""},
      {" x", "\" x\""},
      {"x ", "\"x \""},
      {"a:b", "\"a:b\""},
      {"a#b", "\"a#b\""},
      {"it's", "\"it's\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"{x", "\"{x\""},
      {"[x", "\"[x\""},
      {"*x", "\"*x\""},
      {"&x", "\"&x\""},
      {"!x", "\"!x\""},
      {"%x", "\"%x\""},
      {"@x", "\"@x\""},
      {"", "\"\""},
      {"True", "\"True\""},
      {"null", "\"null\""},
      {"x-y", "x-y"},
      {"ünï", "ünï"},
      {nullptr, "null"},
      {true, "true"},
      {1.5, "1.5"},
      {json(-3), "-3"},
      {json::array({1, "a"}), "[1,\"a\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.value), c.text) << c.value.dump();
}

// What a YAML reader makes of the written file: every string comes back as
// the same string, whether or not it had to be quoted.
TEST(PatchYaml, StringsReadBackAsWritten) {
  const json strings =
      json::array({"plain", "|",    ">",    "|-",   "- x",   "-",    "? x", ",x",   "]x",  "}x",
                   "`x",    "0x1F", "0o17", ".inf", "-.inf", ".nan", "x\t", "a\rb", "yes", "1e5"});
  TempDir dir;
  auto path = dir / "settings.yml";
  write_file(path, "keep: 1\n");
  std::vector<PatchEntry> entries{set("list", strings)};
  for (std::size_t k = 0; k < strings.size(); ++k) entries.push_back(set(fmt::format("s{}", k), strings[k]));
  auto r = patch_yaml(path, entries);
  ASSERT_TRUE(r) << r.error().message();
  auto doc = tv4::config_editor::parse_yaml_value(read_file(path));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["list"], strings) << read_file(path);
  for (std::size_t k = 0; k < strings.size(); ++k)
    EXPECT_EQ((*doc)[fmt::format("s{}", k)], strings[k]) << read_file(path);
}

TEST(PatchYaml, KeyLinesAndComments) {
  struct Case {
    std::string line;
    std::optional<std::string> key;
    std::size_t indent;
    std::string rest;
  } cases[] = {
      {"key: value", "key", 0, " value"},
      {"  nested:", "nested", 2, ""},
      {"\t key: 1", "key", 0, " 1"},  // a tab does not count as indentation
      {"url: http://x:80", "url", 0, " http://x:80"},
      {"http://x: 1", std::nullopt, 0, ""},
      {"\"a: b\": 1", "a: b", 0, " 1"},
      {"'it''s': 1", std::nullopt, 0, ""},
      {"\"esc\\\"q\": 2", "esc\\\"q", 0, " 2"},
      {"- item: 1", std::nullopt, 0, ""},
      {"# key: 1", std::nullopt, 0, ""},
      {"---", std::nullopt, 0, ""},
      {"...", std::nullopt, 0, ""},
      {"a#b: 1", std::nullopt, 0, ""},
      {"key:value", std::nullopt, 0, ""},
      {"   ", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto kl = parse_yaml_key_line(c.line);
    ASSERT_EQ(kl.has_value(), c.key.has_value());
    if (!kl) continue;
    EXPECT_EQ(kl->key, *c.key);
    EXPECT_EQ(kl->indent, c.indent);
    EXPECT_EQ(kl->rest, c.rest);
  }
  EXPECT_EQ(find_inline_comment(" 1  # note  "), "# note");
  EXPECT_EQ(find_inline_comment("# all"), "# all");
  EXPECT_EQ(find_inline_comment(" a#b"), std::nullopt);
  EXPECT_EQ(find_inline_comment(" \"x # y\" # z"), "# z");
  EXPECT_EQ(find_inline_comment(" 'x # y'"), std::nullopt);
}

}  // namespace
