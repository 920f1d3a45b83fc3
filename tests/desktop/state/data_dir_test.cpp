#include "state/data_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::state::absolute_form;
using tv4::state::resolve_data_dir;
using tv4::state::vault_dir_for;
using tv4::test::ScopedEnv;

// Runs f with the working directory changed to dir.
template <class F>
auto in_dir(const fs::path& dir, F f) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  auto result = f();
  fs::current_path(old);
  return result;
}

TEST(AbsoluteForm, LexicalOnly) {
  tv4::test::TempDir t;
  const std::string w = fs::canonical(t.path()).string();
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/x/y", "/x/y"},
      {"/x//y///z", "/x/y/z"},
      {"/x/./y/.", "/x/y"},
      {"/x/../y", "/x/../y"},
      {"/x/y/", "/x/y/"},
      {"/", "/"},
      {"//net/share", "//net/share"},
      {"///x", "/x"},
      {"rel/dir", w + "/rel/dir"},
      {"a/./b/../c", w + "/a/b/../c"},
      {"./x", w + "/x"},
      {".", w},
      {"x/", w + "/x/"},
      {"../up", w + "/../up"},
      {" spaced ", w + "/ spaced "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_dir(t.path(), [&] { return absolute_form(c.in); }), fs::path(c.want)) << c.in;
  }
}

TEST(ResolveDataDir, RulesInOrder) {
  tv4::test::TempDir t;
  const std::string w = fs::canonical(t.path()).string();
  const auto resolve = [&] { return in_dir(t.path(), resolve_data_dir); };
  ScopedEnv env;
  env.unset("TV4_DATA_DIR").unset("XDG_DATA_HOME").unset("TMPDIR").set("HOME", "/Users/u");

  env.set("TV4_DATA_DIR", "  /tmp/x  ");
  EXPECT_EQ(resolve(), "/tmp/x");
  env.set("TV4_DATA_DIR", "rel/dir");
  EXPECT_EQ(resolve(), w + "/rel/dir");
  env.set("TV4_DATA_DIR", "a/./b/../c");
  EXPECT_EQ(resolve(), w + "/a/b/../c");
  env.set("TV4_DATA_DIR", "\xff/not-utf8");  // counts as unset
  EXPECT_EQ(resolve(), "/Users/u/Library/Application Support/TV4");

  env.set("TV4_DATA_DIR", "   ").set("XDG_DATA_HOME", "/x");
  EXPECT_EQ(resolve(), "/Users/u/Library/Application Support/TV4");  // HOME wins over XDG_DATA_HOME
  env.unset("HOME");
  EXPECT_EQ(resolve(), "/x/TV4");
  env.unset("XDG_DATA_HOME").set("TMPDIR", "/var/tmp/me");
  EXPECT_EQ(resolve(), "/var/tmp/me/TV4");
  env.unset("TMPDIR");
  EXPECT_EQ(resolve(), "/tmp/TV4");
  env.set("HOME", "");
  EXPECT_EQ(resolve(), "Library/Application Support/TV4");  // an empty HOME is used as it is
}

TEST(VaultDirFor, ConfigDirectoryMapsToItsParent) {
  struct Case {
    const char* state_file;
    const char* want;
  } cases[] = {
      {"/d/config/desktop_state.json", "/d"},
      {"/d/other/desktop_state.json", "/d/other"},
      {"/d/Config/desktop_state.json", "/d/Config"},
      {"/config/desktop_state.json", "/"},
      {"/desktop_state.json", "/"},
      {"config/desktop_state.json", "config"},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_dir_for(c.state_file), fs::path(c.want)) << c.state_file;

  ScopedEnv env;
  env.set("TV4_DATA_DIR", "/data");
  EXPECT_EQ(vault_dir_for("/"), "/data");  // a root has no parent
  EXPECT_EQ(vault_dir_for(""), "/data");
}

}  // namespace
