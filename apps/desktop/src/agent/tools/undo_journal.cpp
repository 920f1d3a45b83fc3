#include "agent/tools/undo_journal.hpp"

#include <algorithm>

#include "random/random.hpp"

namespace tv4::agent::tools::undo {

namespace {

std::string id_of(const UndoRecord& record) {
  if (const auto* e = std::get_if<EditPoint>(&record)) return e->snapshot_id;
  if (const auto* o = std::get_if<OpPoint>(&record)) return o->snapshot_id;
  return "tpl_" + random::hex(16);
}

JournalEntry* find_entry(UndoJournal& journal, std::string_view undo_id) {
  auto it = std::find_if(journal.entries.begin(), journal.entries.end(),
                         [&](const JournalEntry& e) { return e.undo_id == undo_id; });
  return it == journal.entries.end() ? nullptr : &*it;
}

}  // namespace

std::string journal_insert(UndoJournal& journal, UndoRecord record) {
  std::string id = id_of(record);
  std::erase_if(journal.entries, [&](const JournalEntry& e) { return e.undo_id == id; });
  journal.entries.push_back(JournalEntry{id, EntryState::Pending, std::move(record)});
  while (journal.entries.size() > kJournalCapacity) journal.entries.pop_front();
  return id;
}

FindResult journal_find(UndoJournal& journal, std::string_view undo_id) {
  JournalEntry* entry = find_entry(journal, undo_id);
  if (entry == nullptr) return NotFound{};
  switch (entry->state) {
    case EntryState::Running: return FoundRunning{};
    case EntryState::Done: return FoundDone{};
    case EntryState::Pending: break;
  }
  entry->state = EntryState::Running;
  UndoRecord record = std::move(*entry->record);
  entry->record.reset();
  return record;
}

void journal_settle(UndoJournal& journal, std::string_view undo_id, std::optional<UndoRecord> back) {
  JournalEntry* entry = find_entry(journal, undo_id);
  if (entry == nullptr || entry->state != EntryState::Running) return;
  entry->state = back ? EntryState::Pending : EntryState::Done;
  entry->record = std::move(back);
}

}  // namespace tv4::agent::tools::undo
