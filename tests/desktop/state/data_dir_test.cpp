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
    // As text: path equality would not see runs of slashes.
    EXPECT_EQ(in_dir(t.path(), [&] { return absolute_form(c.in); }).string(), c.want) << c.in;
  }
  // Joined to the root, a relative path must not gain the two-slash prefix.
  EXPECT_EQ(in_dir("/", [] { return absolute_form("rel/dir"); }).string(), "/rel/dir");
}

TEST(ResolveDataDir, RulesInOrder) {
  tv4::test::TempDir t;
  const std::string w = fs::canonical(t.path()).string();
  using Var = std::optional<std::string>;
  const Var unset;
  struct Case {
    Var data_dir, home, xdg;
    std::string want;
  } cases[] = {
      {"  /tmp/x  ", "/home/u", unset, "/tmp/x"},
      {"rel/dir", "/home/u", unset, w + "/rel/dir"},
      {"a/./b/../c", unset, unset, w + "/a/b/../c"},
      {"\xff/not-utf8", "/home/u", unset, "/home/u/.local/share/tolvane"},
      {"   ", "/home/u", "/x", "/x/tolvane"},
      {unset, "/home/u", "/x", "/x/tolvane"},
      {unset, "/home/u", "relative",
       "/home/u/.local/share/tolvane"},  // only an absolute XDG_DATA_HOME counts
      {unset, "/home/u", "\xfe", "/home/u/.local/share/tolvane"},
  };
  for (const auto& c : cases) {
    ScopedEnv data_dir("TV4_DATA_DIR", c.data_dir), home("HOME", c.home), xdg("XDG_DATA_HOME", c.xdg);
    EXPECT_EQ(in_dir(t.path(), resolve_data_dir), fs::path(c.want)) << c.want;
  }
  // Without a usable HOME the user's entry in the password database is the home.
  for (const Var& bad : {Var{}, Var{""}, Var{"relative"}}) {
    ScopedEnv data_dir("TV4_DATA_DIR", unset), home("HOME", bad), xdg("XDG_DATA_HOME", unset);
    const fs::path got = resolve_data_dir();
    EXPECT_TRUE(got.is_absolute()) << got;
    EXPECT_EQ(got.filename(), "tolvane");
    EXPECT_EQ(got.parent_path().filename(), "share");
  }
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

  ScopedEnv data_dir("TV4_DATA_DIR", "/data");
  EXPECT_EQ(vault_dir_for("/"), "/data");  // a root has no parent
  EXPECT_EQ(vault_dir_for(""), "/data");
}

}  // namespace
