/*
 * Checks the replacement of ${NAME} and %NAME% in text from a map of values, and the folder layout
 * below a sandbox root. Text that names no mapped variable has to come back exactly as it was. The
 * layout test compares paths only and creates nothing itself.
 */
#include "paths/paths.hpp"

#include <gtest/gtest.h>

namespace {

using tv4::paths::expand_placeholders;

TEST(ExpandPlaceholders, Table) {
  // LOOP holds another placeholder to show that one pass is made. FOO is left out: in %FOO%bar%
  // its closing % then opens %bar%, which gives %FOOBAR.
  const std::map<std::string, std::string> vars = {{"HOME", "/Users/a"}, {"A", "1"},       {"B", "2"},
                                                   {"bar", "BAR"},       {"LOOP", "${A}"}, {"NAME", "名"}};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"${HOME}/x", "/Users/a/x"},
      {"%HOME%/x", "/Users/a/x"},
      {"${MISSING}", "${MISSING}"},
      {"%MISSING%", "%MISSING%"},
      {"${HOME", "${HOME"},
      {"%%", "%%"},
      {"${}", "${}"},
      {"${A}${B}", "12"},
      {"${LOOP}", "${A}"},  // values are not expanded again
      {"%FOO%bar%", "%FOOBAR"},
      {"$HOME", "$HOME"},
      {"100% sure", "100% sure"},
      {"$", "$"},
      {"%", "%"},
      {"é${NAME}ü%NAME%✓", "é名ü名✓"},
      {"${名}", "${名}"},
      {"%A%%B%", "12"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_placeholders(c.in, vars), c.out) << c.in;
}

TEST(ExpandPlaceholders, EmptyNameOnlyWhenMapped) {
  EXPECT_EQ(expand_placeholders("${}", {{"", "E"}}), "E");
  EXPECT_EQ(expand_placeholders("%%", {{"", "E"}}), "%%");  // %% never names anything
}

TEST(SandboxPaths, Layout) {
  using namespace tv4::paths;
  const std::filesystem::path root = "/sb";
  EXPECT_EQ(runtimes_dir(root), "/sb/runtimes");
  EXPECT_EQ(node_runtime_dir(root), "/sb/runtimes/node");
  EXPECT_EQ(uv_runtime_dir(root), "/sb/runtimes/uv");
  EXPECT_EQ(mingit_runtime_dir(root), "/sb/runtimes/mingit");
  // The lookup by kind has to agree with the named function.
  EXPECT_EQ(runtime_dir(root, tv4::runtime::RuntimeKind::Uv), uv_runtime_dir(root));
  EXPECT_EQ(shims_dir(root), "/sb/shims");
  EXPECT_EQ(config_dir(root), "/sb/config");
  EXPECT_EQ(cache_dir(root), "/sb/cache");
}

}  // namespace
