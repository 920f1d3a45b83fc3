#include "runtime/shim_name.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ValidateShimName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"claude", true},       {"gemini-cli", true},
      {"my.tool_2", true},    {"cödex", true},  // non-ASCII letters are fine
      {"a.b.c", true},        {"", false},
      {"bin/claude", false},  {"..\\claude", false},
      {"back\\slash", false}, {"..", false},
      {"x..y", false},        {"tab\tname", false},
      {"new\nline", false},   {std::string("nul\0x", 5), false},
      {"del\x7f", false},     {"c1\xc2\x85", false},  // U+0085, a C1 control
      {"c1\xc2\x9f", false},                          // U+009F, the last C1 control
      {"nbsp\xc2\xa0", true},                         // U+00A0 is past the controls
  };
  for (const auto& c : cases) {
    auto r = tv4::runtime::validate_shim_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok) << "'" << c.name << "'";
    if (!r) {
      EXPECT_EQ(r.error().message(), "invalid shim name '" + c.name + "'");
    }
  }
}

}  // namespace
