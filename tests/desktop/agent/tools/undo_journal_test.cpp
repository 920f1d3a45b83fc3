#include "agent/tools/undo_journal.hpp"

#include <gtest/gtest.h>

#include "re2/re2.h"

namespace tv4::agent::tools::undo {
namespace {

TEST(UndoJournal, KeysPointsByTheirIdAndCommandsByAFreshTplId) {
  UndoJournal j;
  EXPECT_EQ(journal_insert(j, EditPoint{"snap-1"}), "snap-1");
  const std::string a = journal_insert(j, RecordedCommand{"/usr/bin/git", {"config", "x", "1"}, 30});
  const std::string b = journal_insert(j, RecordedCommand{"/usr/bin/git", {"config", "x", "1"}, 30});
  EXPECT_TRUE(RE2::FullMatch(a, "tpl_[0-9a-f]{16}")) << a;
  EXPECT_NE(a, b);
  // The same restore point again replaces its entry and moves it to the back.
  EXPECT_EQ(journal_insert(j, OpPoint{"snap-1"}), "snap-1");
  ASSERT_EQ(j.entries.size(), 3u);
  EXPECT_EQ(j.entries.back().undo_id, "snap-1");
  EXPECT_EQ(*j.entries.back().record, UndoRecord(OpPoint{"snap-1"}));
}

TEST(UndoJournal, FindTakesThePendingRecordOnceUntilSettled) {
  UndoJournal j;
  journal_insert(j, EditPoint{"p"});
  auto first = journal_find(j, "p");
  ASSERT_TRUE(std::holds_alternative<UndoRecord>(first));
  EXPECT_TRUE(std::holds_alternative<FoundRunning>(journal_find(j, "p")));
  EXPECT_TRUE(std::holds_alternative<NotFound>(journal_find(j, "q")));

  journal_settle(j, "p", std::get<UndoRecord>(first));  // a conflict puts it back
  EXPECT_TRUE(std::holds_alternative<UndoRecord>(journal_find(j, "p")));
  journal_settle(j, "p", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<FoundDone>(journal_find(j, "p")));
  journal_settle(j, "p", EditPoint{"p"});  // only a running entry settles
  EXPECT_TRUE(std::holds_alternative<FoundDone>(journal_find(j, "p")));
}

TEST(UndoJournal, TheRingDropsTheOldestPastItsCapacity) {
  UndoJournal j;
  for (std::size_t i = 0; i <= kJournalCapacity; ++i) journal_insert(j, EditPoint{"s" + std::to_string(i)});
  EXPECT_EQ(j.entries.size(), kJournalCapacity);
  EXPECT_TRUE(std::holds_alternative<NotFound>(journal_find(j, "s0")));
  EXPECT_TRUE(std::holds_alternative<UndoRecord>(journal_find(j, "s1")));
  EXPECT_TRUE(std::holds_alternative<UndoRecord>(journal_find(j, "s256")));
}

}  // namespace
}  // namespace tv4::agent::tools::undo
