/*
 * Tests two layers of saving a file through a temporary file and a rename. replace_file_atomic
 * stores the bytes as given, while write_file_atomic adapts the text to the file it replaces, may
 * refuse it, and returns the text it really stored. Temporary files sit beside the target under a
 * name derived from it, so many tests count or list the directory afterwards to prove that none is
 * left. The later tests cover failures, links and the removal of old leftovers.
 */
#include "config_editor/atomic_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <set>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::config_editor;
using tv4::test::file_mode;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

// Hidden names are counted too, so a temporary file that starts with a dot cannot go unnoticed.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets both times of the entry itself (not a link's target) to `seconds_ago`.
void aged(const fs::path& p, int seconds_ago) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  timeval times[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  // A failed assertion returns only from this helper, and the calling test carries on. A negative
  // age gives a time in the future.
  ASSERT_EQ(::lutimes(p.c_str(), times), 0);
}

TEST(WriteFileAtomic, LineEndsAndByteOrderMark) {
  // Line ends follow the majority in the old file: two CR LF against one LF converts the new text,
  // one against three leaves it alone. Conversion adds a CR only where an LF lacks one, so
  // "x\r\ny\nz" becomes "x\r\ny\r\nz" without doubled CRs. An old file with mostly LF never causes
  // CRs to be stripped.
  struct Case {
    const char* name;
    std::optional<std::string> old;  // nullopt: no file yet
    std::string text;
    std::string expected;
  } cases[] = {
      {"bom_dropped_missing_file", std::nullopt, "\xEF\xBB\xBF{\"a\":1}\n", "{\"a\":1}\n"},
      {"bom_only_at_start", std::nullopt, "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
      {"two_crlf_one_lf_converts", "a\r\nb\r\nc\n", "x\ny\n", "x\r\ny\r\n"},
      {"one_crlf_three_lf_unchanged", "a\r\nb\nc\nd\n", "x\ny\n", "x\ny\n"},
      {"no_line_feed_in_old", "abc", "x\ny\n", "x\ny\n"},
      {"empty_old", "", "x\ny\n", "x\ny\n"},
      {"mixed_new_over_crlf", "a\r\nb\r\n", "x\r\ny\nz", "x\r\ny\r\nz"},
      {"lf_file_keeps_new_crlf", "a\nb\n", "x\r\ny\n", "x\r\ny\n"},
      {"lone_cr_stays", "a\r\n", "x\ry\n", "x\ry\r\n"},
      {"leading_lf_over_crlf", "a\r\n", "\nx", "\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case makes the target its only expected entry.
    TempDir dir;
    const fs::path target = dir / "settings.json";
    if (c.old) write_file(target, *c.old);
    auto written = write_file_atomic(target, c.text);
    ASSERT_TRUE(written) << written.error();
    // The returned text is the adapted one, so a caller can compare it with the file later.
    EXPECT_EQ(*written, c.expected);
    EXPECT_EQ(read_file(target), c.expected);
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left over
  }
}

TEST(WriteFileAtomic, TranslocationPathsAreRefusedUnlessAlreadyPresent) {
  const std::string text = "{\"bin\":\"/private/var/folders/x/AppTranslocation/ABC/d/Tolvane.app\"}";
  TempDir dir;

  const fs::path missing = dir / "missing.json";
  // With no old file, nothing shows that such a path was there before, so the text is refused.
  auto r = write_file_atomic(missing, text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "io error: refusing to write a temporary macOS App Translocation path into " + missing.string());
  ASSERT_TRUE(r.error().io_error());
  EXPECT_EQ(r.error().io_error()->kind, tv4::fsio::IoError::Kind::InvalidData);
  EXPECT_FALSE(fs::exists(missing));

  const fs::path clean = dir / "clean.json";
  // A readable old file without the marker is treated like a missing one, and its content survives
  // the refusal.
  write_file(clean, "{}\n");
  EXPECT_FALSE(write_file_atomic(clean, text));
  EXPECT_EQ(read_file(clean), "{}\n");

  const fs::path tainted = dir / "tainted.json";
  // The old file already holds a translocation path, so new text with one is accepted even though
  // the two paths differ.
  write_file(tainted, "{\"bin\":\"/x/AppTranslocation/old\"}");
  ASSERT_TRUE(write_file_atomic(tainted, text));
  EXPECT_EQ(read_file(tainted), text);

  // The match is case-sensitive, and the bare folder name without slashes is not enough.
  EXPECT_TRUE(is_app_translocation_path("/a/AppTranslocation/b"));
  EXPECT_FALSE(is_app_translocation_path("/a/apptranslocation/b"));
  EXPECT_FALSE(is_app_translocation_path("AppTranslocation"));
}

TEST(WriteFileAtomic, UnreadableOldFileIsNoErrorByItself) {
  // A directory at the target path cannot be read as the old file: no line-end
  // adaptation, the translocation refusal for marked text, and the rename's error.
  TempDir dir;
  const fs::path target = dir / "settings.json";
  fs::create_directories(target / "child");

  auto r = write_file_atomic(target, "a\nb\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("io error: failed to rename ")) << r.error();

  // The same target would also fail at the rename, so this message shows that the refusal comes
  // first.
  r = write_file_atomic(target, "/x/AppTranslocation/y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "io error: refusing to write a temporary macOS App Translocation path into " + target.string());

  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(ReplaceFileAtomic, CreatesDirectoriesAndWritesBytesUnchanged) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/file.bin";
  // The explicit length is needed because the text holds a NUL byte: three bytes of byte order
  // mark, x, CR, LF, NUL and y make 8.
  const std::string bytes = std::string("\xEF\xBB\xBFx\r\n\0y", 8);
  ASSERT_TRUE(replace_file_atomic(target, bytes));
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(file_mode(target), 0600u);
}

TEST(ReplaceFileAtomic, ModeIsAlways0600AndReplacesAnExistingFile) {
  TempDir dir;
  const fs::path target = dir / "script.sh";
  write_file(target, "old");
  // Starting from 0755 shows that the old file's mode is not carried over.
  fs::permissions(target, fs::perms(0755));
  ASSERT_TRUE(save_text(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(file_mode(target), 0600u);
}

TEST(ReplaceFileAtomic, PathWithoutDirectoryUsesTheCurrentDirectory) {
  TempDir dir;
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // because a failing one would return and leave the process inside a directory that is about to
  // go.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = replace_file_atomic("plain.txt", "x");
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "plain.txt"), "x");
}

TEST(ReplaceFileAtomic, FailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // Renaming a file over a non-empty directory fails after the temporary file exists.
  const fs::path target = dir / "occupied";
  fs::create_directories(target / "child");
  auto r = replace_file_atomic(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConfigEditorError::Kind::Io);
  EXPECT_TRUE(r.error().message().starts_with("io error: failed to rename ")) << r.error();
  EXPECT_EQ(entries_in(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(ReplaceFileAtomic, UnwritableDirectoryIsAnIoError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directories(locked);
  // Mode 0500 still allows entering and listing the folder but not adding a name, so the write
  // fails at the temporary file, before any rename.
  fs::permissions(locked, fs::perms(0500));
  auto r = replace_file_atomic(locked / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("io error: failed to create a temporary file in "));
}

TEST(ReplaceFileAtomic, TemporaryFileIsNotFollowedThroughASymlinkedName) {
  TempDir dir;
  // A pre-existing link under the target name is replaced, not written through.
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "keep");
  const fs::path target = dir / "link.json";
  // Renaming over a link replaces the link itself, so the file it points to keeps its text.
  fs::create_symlink(outside, target);
  ASSERT_TRUE(replace_file_atomic(target, "new"));
  EXPECT_EQ(read_file(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "new");
}

TEST(ReplaceFileAtomic, LeftoversOfKilledWritesOfTheSameTargetGoAtTheNextWrite) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  write_file(target, "old");
  write_file(dir / "keep-target", "x");
  struct Entry {
    const char* name;
    enum { File, Dir, Link } kind;
    int age;
    bool removed;
  };
  // Only a regular file with this target's exact prefix, six characters and .tmp is removed, and
  // only once it is old enough; 30 seconds is too young and 61 is enough. In
  // ".settings.json.b.AbC12.tmp" the middle part is "b.AbC12", seven characters, so it belongs to
  // the target settings.json.b.
  const Entry entries[] = {
      {".settings.json.AbC123.tmp", Entry::File, 61, true},      // killed write of this target
      {".settings.json.Young1.tmp", Entry::File, 30, false},     // may be a write still running
      {".settings.json.Futur1.tmp", Entry::File, -3600, false},  // clock skew: not provably old
      {".settings.json.Dir123.tmp", Entry::Dir, 120, false},
      {".settings.json.Link12.tmp", Entry::Link, 120, false},
      {".settings.json.b.AbC12.tmp", Entry::File, 120, false},  // another target's temporary file
      {".settings.json.ab.tmp", Entry::File, 120, false},       // not the temporary form
      {".settings.json.AbC123.tmp.bak", Entry::File, 120, false},
      {".other.json.AbC123.tmp", Entry::File, 120, false},
  };
  for (const auto& e : entries) {
    const fs::path p = dir / e.name;
    if (e.kind == Entry::File) write_file(p, "secret copy");
    if (e.kind == Entry::Dir) fs::create_directory(p);
    if (e.kind == Entry::Link) fs::create_symlink(dir / "keep-target", p);
    // The age is set last, because writing the file would reset its time.
    aged(p, e.age);
  }

  ASSERT_TRUE(replace_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "keep-target"), "x");
  // Ten names are expected: the target, keep-target and nine entries less the one removed. A
  // temporary file left by this write would make eleven.
  const auto left = names_in(dir.path());
  for (const auto& e : entries) EXPECT_EQ(left.count(e.name), e.removed ? 0u : 1u) << e.name;
  // The write's own temporary file is named after the target and gone after the rename.
  EXPECT_EQ(left.size(), 2u + std::size(entries) - 1u);
}

}  // namespace
