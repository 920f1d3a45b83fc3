/*
 * Checks the code that puts a directory on PATH for new terminals by keeping one marked block in
 * the shell profiles. ensure_cli_on_path_in works on a given home folder and returns the labels of
 * the profiles it changed, which format_report turns into a message; write_profile_block handles a
 * single file. Expected blocks come from block_for, which is spelled out here independently of
 * managed_block. The fixture gives each test its own home and clears ZDOTDIR first, because that
 * variable redirects the zsh profile.
 */
#include "cli_path/cli_path.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::cli_path;
using tv4::test::file_mode;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

const std::string kDir = "/home/u/Library/Application Support/TV4/sandbox/shims";

// The colons around $PATH and the directory make the pattern match whole entries only, so
// /a/shims2 does not count as /a/shims. Nothing is escaped here; a caller passes text that is
// already escaped.
std::string block_for(const std::string& dir) {
  return "# >>> Tolvane CLI path >>>\ncase \":$PATH:\" in *\":" + dir +
         ":\"*) ;; *) export PATH=\"$PATH:" + dir + "\" ;; esac\n# <<< Tolvane CLI path <<<\n";
}

class CliPath : public ::testing::Test {
 protected:
  // A ZDOTDIR from the developer's shell, or one left by an earlier test, would send the writes
  // outside the temporary home.
  void SetUp() override { ::unsetenv("ZDOTDIR"); }
  TempDir home;
};

TEST_F(CliPath, FirstRunCreatesZprofileAndAppendsToAnExistingBashProfile) {
  write_file(home / ".bash_profile", "export A=1");  // no final line break
  auto changed = ensure_cli_on_path_in(kDir, home.path());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, (std::vector<std::string>{"~/.zprofile", "~/.bash_profile"}));
  EXPECT_EQ(read_file(home / ".zprofile"), block_for(kDir));
  EXPECT_EQ(read_file(home / ".bash_profile"), "export A=1\n" + block_for(kDir));
  EXPECT_EQ(file_mode(home / ".zprofile"), 0644u);
  EXPECT_EQ(format_report(kDir, *changed),
            "cli_path: added " + kDir + " to PATH for new terminals in ~/.zprofile, ~/.bash_profile");

  // A second run finds the block up to date and changes nothing; the empty list selects the other
  // report text.
  auto again = ensure_cli_on_path_in(kDir, home.path());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(format_report(kDir, *again), "cli_path: " + kDir + " is already set on PATH for new terminals");
}

TEST_F(CliPath, UsesTheHomeDirectoryFromTheEnvironment) {
  tv4::test::ScopedEnv env("HOME", home.path().string());
  auto changed = ensure_cli_on_path(kDir);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, std::vector<std::string>{"~/.zprofile"});
  EXPECT_EQ(read_file(home / ".zprofile"), block_for(kDir));
}

TEST_F(CliPath, MissingBashProfileStaysMissingAndZdotdirIsHonoured) {
  TempDir zdot;
  ::setenv("ZDOTDIR", zdot.path().c_str(), 1);
  auto changed = ensure_cli_on_path_in(kDir, home.path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<std::string>{"$ZDOTDIR/.zprofile"});
  EXPECT_TRUE(fs::exists(zdot / ".zprofile"));
  EXPECT_FALSE(fs::exists(home / ".zprofile"));
  EXPECT_FALSE(fs::exists(home / ".bash_profile"));

  ::setenv("ZDOTDIR", "", 1);  // empty counts as unset
  changed = ensure_cli_on_path_in(kDir, home.path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<std::string>{"~/.zprofile"});
}

TEST_F(CliPath, ABlockForAnotherDirectoryIsReplacedInPlaceKeepingCrlfAround) {
  const std::string before = "# mine\r\nexport A=1\r\n";
  const std::string after = "alias ll='ls -l'\r\n# end\r\n";
  std::string old_block = block_for("/old/shims");
  // The old block was written into a CRLF file and picked up CR line ends.
  std::string crlf_block;
  // Every marker line now ends in CR LF, so the search must accept that ending. The expected
  // result has the new block with plain LF while the lines around it keep CR LF.
  for (char c : old_block) crlf_block += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(home / ".zprofile", before + crlf_block + after);
  // Differs from the 0644 of a newly created profile, so a kept mode can be told from a default
  // one.
  fs::permissions(home / ".zprofile", fs::perms(0600));

  auto r = write_profile_block(home / ".zprofile", kDir, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);
  EXPECT_EQ(read_file(home / ".zprofile"), before + block_for(kDir) + after);
  EXPECT_EQ(file_mode(home / ".zprofile"), 0600u);  // the mode is kept
}

TEST_F(CliPath, BrokenMarkersAreErrorsAndLeaveTheFileUnchanged) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"x\n# >>> Tolvane CLI path >>>\nexport PATH=1\n",
       "the '# >>> Tolvane CLI path >>>' block has no '# <<< Tolvane CLI path <<<' end marker"},
      {"x\n# <<< Tolvane CLI path <<<\n",
       "the '# <<< Tolvane CLI path <<<' marker has no '# >>> Tolvane CLI path >>>' start marker"},
  };
  for (const auto& c : cases) {
    write_file(home / ".bash_profile", c.text);
    // An existing empty profile receives just the block, with no blank line in front.
    write_file(home / ".zprofile", "");
    auto r = ensure_cli_on_path_in(kDir, home.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (home / ".bash_profile").string() + ": " + c.error);
    EXPECT_EQ(read_file(home / ".bash_profile"), c.text);
    // The other profile was still updated; only the broken one is left alone.
    EXPECT_EQ(read_file(home / ".zprofile"), block_for(kDir));
  }
}

// The link itself must survive, since a profile may be managed in another folder; the text goes to
// the file behind it.
TEST_F(CliPath, SymlinkedProfileUpdatesTheTargetAndKeepsTheLink) {
  TempDir dotfiles;
  write_file(dotfiles / "zprofile", "export B=2\n");
  fs::create_symlink(dotfiles / "zprofile", home / ".zprofile");
  auto r = write_profile_block(home / ".zprofile", kDir, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_symlink(home / ".zprofile"));
  EXPECT_EQ(read_file(dotfiles / "zprofile"), "export B=2\n" + block_for(kDir));

  // A dangling link is an error, and no target is created for it. Only the ends of the message are
  // compared because the middle holds the cause.
  fs::create_symlink(dotfiles / "missing", home / ".bash_profile");
  auto broken = write_profile_block(home / ".bash_profile", kDir, false);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("the link points to a file that cannot be read ("))
      << broken.error();
  EXPECT_TRUE(broken.error().ends_with("); nothing was written"));
}

TEST(CliPathText, EscapingAndMarkerLines) {
  // These four characters are the ones escaped: double quote, dollar sign, backslash and backtick.
  EXPECT_EQ(escape_double_quoted(R"(a"b$c\d`e)"), R"(a\"b\$c\\d\`e)");
  const std::string dir = "/x/$HOME \"q\"/`b`\\";
  const std::string e = R"(/x/\$HOME \"q\"/\`b\`\\)";
  EXPECT_EQ(managed_block(dir), block_for(e));

  const std::string text = "a\r\n# m\r\nb\n# m";
  // The result is a half-open byte range that includes the line break: the marker starts at 3 and
  // its CR LF ends at 8.
  EXPECT_EQ(find_marker_line(text, "# m", 0), std::make_pair(std::size_t{3}, std::size_t{8}));
  // Offset 4 lies inside the first marker, so the search moves on to the one at 10, which ends
  // with the text because no line break follows.
  EXPECT_EQ(find_marker_line(text, "# m", 4), std::make_pair(std::size_t{10}, text.size()));
  // A marker has to fill its whole line: a trailing space in the marker or text before it prevents
  // a match.
  EXPECT_EQ(find_marker_line(text, "# m ", 0), std::nullopt);
  EXPECT_EQ(find_marker_line("x # m\n", "# m", 0), std::nullopt);
}

TEST(CliPathText, PathWithoutDirectoryFails) {
  // A bare file name has an empty parent path, which is refused here.
  auto r = write_profile_block("profile-without-dir", "/d", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "profile path has no directory");
}

}  // namespace
