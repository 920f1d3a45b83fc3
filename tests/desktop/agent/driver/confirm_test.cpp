/*
 * Pins how a user's answer reaches a waiting turn and how the effect on files is judged
 * afterwards. A card is filed under its id with two strings and a shared cell; an answer has to
 * repeat both strings, and the decision lands in the cell the waiter holds. Folder grants are kept
 * per thread, and the least recently used thread is dropped first. The hash test works on a real
 * snapshot store in a temporary directory, where the order matters: snapshot, change, then hash,
 * because the verdict compares the files with what the snapshot recorded.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/confirm/decisions.hpp"
#include "agent/driver/turn_loop.hpp"
#include "blueprint/snapshot.hpp"
#include "digest/digest.hpp"
#include "snapshot_store/store.hpp"
#include "support/temp_dir.hpp"

namespace tv4::agent::confirm {
namespace {

namespace fs = std::filesystem;

TEST(ConfirmNote, BlanksInvisibleCharactersAndCutsAt300) {
  struct Case {
    std::string note;
    std::string want;
  };
  const std::string a300(300, 'a');
  // The limit counts characters, not bytes: 298 letters plus two CJK characters make 300 and stay
  // whole, while 299 plus three make 302 and are cut to 299 and an ellipsis. Each invisible
  // character or newline turns into one space, so three zero-width spaces give three blanks.
  const std::vector<Case> cases = {
      {a300, a300},
      {a300 + "b", std::string(299, 'a') + "…"},
      {"\u200b\u200b\u200b", "   "},
      {"a\u202eb\u2066c\nd\u00ade\U000E0041f", "a b c d e f"},
      {"日本語", "日本語"},
      {std::string(298, 'a') + "日本", std::string(298, 'a') + "日本"},
      {std::string(299, 'a') + "日本語", std::string(299, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_note(c.note), c.want) << c.note;
}

TEST(ConfirmDigest, HashesTheRecordWithItsMembersInOrder) {
  // The two empty optionals must appear in the hashed text as null rather than be left out, or the
  // digest would differ.
  agent::prepare::DigestInput in{"read_text_file", "/h/a.txt", "1:2", std::nullopt, std::nullopt};
  EXPECT_EQ(
      card_digest(in),
      digest::sha256_hex(
          R"({"tool":"read_text_file","path":"/h/a.txt","file_id":"1:2","pre_sha256":null,"post_sha256_or_command":null})"));
  auto other = in;
  other.file_id = "1:3";
  EXPECT_NE(card_digest(in), card_digest(other));
}

TEST(ConfirmSecret, EqualOnlyWithTheSameLengthAndBytes) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("abc", ""));
}

TEST(ConfirmPending, StaleEntriesGoAndAnAnswerIsTakenOnce) {
  PendingDecisions pending;
  auto waiter = std::make_shared<DecisionCell>();
  ASSERT_TRUE(add_pending(pending, "c1", {"n", "d", waiter}));
  // A live entry keeps its id; the second card is refused and does not replace the first.
  EXPECT_FALSE(add_pending(pending, "c1", {"n2", "d2", waiter}));
  {
    auto gone = std::make_shared<DecisionCell>();
    // The inner scope drops the last reference to the cell, which makes the entry stale. This
    // works only as long as the pending table does not keep the cell alive itself.
    ASSERT_TRUE(add_pending(pending, "c2", {"n", "d", gone}));
  }
  EXPECT_EQ(answer_card(pending, "c2", "n", "d", true), 404u);  // its turn stopped waiting
  // A wrong second string gives 409 and also settles the card as declined. The entry is used up,
  // so the correct answer that follows finds nothing and gets 404.
  EXPECT_EQ(answer_card(pending, "c1", "n", "x", true), 409u);
  EXPECT_EQ(waiter->approved, false);
  EXPECT_EQ(answer_card(pending, "c1", "n", "d", true), 404u);
  // A stale entry is purged when the next card comes.
  {
    auto gone = std::make_shared<DecisionCell>();
    ASSERT_TRUE(add_pending(pending, "c3", {"n", "d", gone}));
  }
  auto next = std::make_shared<DecisionCell>();
  ASSERT_TRUE(add_pending(pending, "c3", {"n", "d", next}));
  EXPECT_EQ(answer_card(pending, "c3", "n", "d", true), 204u);
  EXPECT_EQ(next->approved, true);
}

TEST(ConfirmGrants, KeepTheNewest64Threads) {
  GrantedFolders g;
  for (int i = 0; i < 64; ++i) grant_folder(g, "t" + std::to_string(i), "/f" + std::to_string(i));
  // Reading counts as use. Without this call t0 would be the oldest entry and the grant to t64
  // would push it out instead of t1.
  EXPECT_EQ(thread_folders(g, "t0"), (std::set<std::string>{"/f0"}));  // t0 is now the newest
  grant_folder(g, "t64", "/f64");
  EXPECT_EQ(g.threads.size(), 64u);
  EXPECT_TRUE(thread_folders(g, "t1").empty());  // the least recently used one went
  EXPECT_EQ(thread_folders(g, "t0"), (std::set<std::string>{"/f0"}));
  grant_folder(g, "t0", "/g");
  EXPECT_EQ(thread_folders(g, "t0"), (std::set<std::string>{"/f0", "/g"}));
}

TEST(TurnThreadId, LettersDigitsDashAndUnderscoreUpTo64) {
  EXPECT_TRUE(agent::driver::valid_thread_id("chat_1-A"));
  EXPECT_TRUE(agent::driver::valid_thread_id(std::string(64, 'x')));
  EXPECT_FALSE(agent::driver::valid_thread_id(std::string(65, 'x')));
  EXPECT_FALSE(agent::driver::valid_thread_id(""));
  EXPECT_FALSE(agent::driver::valid_thread_id("a.b"));
  EXPECT_FALSE(agent::driver::valid_thread_id("a b"));
}

// The temporary stream closes at the end of the statement, so the bytes are on file before
// anything hashes them. Binary mode keeps line endings the same on each platform.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(PostChangeHashes, TellWhetherTheRestorePointsFilesChanged) {
  struct Case {
    const char* what;
    bool existed;
    std::function<void(const fs::path&)> after;
    agent::driver::PostHashes want;
  };
  const std::vector<Case> cases = {
      {"untouched", true, [](const fs::path&) {}, agent::driver::PostHashes::NothingChanged},
      {"rewritten", true, [](const fs::path& p) { write(p, "new"); }, agent::driver::PostHashes::Changed},
      {"removed", true, [](const fs::path& p) { fs::remove(p); }, agent::driver::PostHashes::Changed},
      {"still absent", false, [](const fs::path&) {}, agent::driver::PostHashes::NothingChanged},
      {"created", false, [](const fs::path& p) { write(p, "new"); }, agent::driver::PostHashes::Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto store = snapshot_store::open(dir.path() / "snapshots.db").value();
    const fs::path file = dir.path() / "it's.json";  // a quote in the path is only data
    if (c.existed) write(file, "old");
    // Has to come before the change. For a file that does not exist yet the snapshot records its
    // absence, which is how a later creation shows up as a change.
    const auto id = blueprint::create_snapshot(store.db_path, "op:x", {file}).value();
    c.after(file);
    EXPECT_EQ(agent::driver::record_post_change_hashes(store, id), c.want);
    const auto loaded = snapshot_store::load_snapshot(store.db_path, id).value();
    ASSERT_EQ(loaded.files.size(), 1u);
    ASSERT_TRUE(loaded.files[0].post_sha256_hex);
    // Comparing two booleans checks both directions: the word "absent" stands in place of a hash
    // exactly when the file is gone.
    EXPECT_EQ(*loaded.files[0].post_sha256_hex == "absent", !fs::exists(file));
  }
  test::TempDir dir;
  const auto store = snapshot_store::open(dir.path() / "snapshots.db").value();
  // An unknown snapshot id has its own result, so it cannot be mistaken for files that did not
  // change.
  EXPECT_EQ(agent::driver::record_post_change_hashes(store, "snap_missing"),
            agent::driver::PostHashes::Unreadable);
}

}  // namespace
}  // namespace tv4::agent::confirm
