#pragma once
// The undo journal: what the assistant changed and how to take it back. It
// lives in memory only, a ring of the latest records, so an old id simply
// falls out.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tv4::agent::tools::undo {

inline constexpr std::size_t kJournalCapacity = 256;

// A restore point written by an agent edit; its app id begins with "agent:".
struct EditPoint {
  std::string snapshot_id;
  bool operator==(const EditPoint&) const = default;
};
// A restore point of a PC operation.
struct OpPoint {
  std::string snapshot_id;
  bool operator==(const OpPoint&) const = default;
};
// An undo command recorded by a reversible command template. The last three
// members tell whether the setting changed again since; compared as text.
struct RecordedCommand {
  std::string program;
  std::vector<std::string> undo_args;
  std::uint32_t timeout_s = 0;
  std::optional<std::vector<std::string>> read_old;
  std::optional<std::string> set_value;
  std::optional<std::string> old_value;  // none: the setting was unset
  bool operator==(const RecordedCommand&) const = default;
};
using UndoRecord = std::variant<EditPoint, OpPoint, RecordedCommand>;

enum class EntryState : std::uint8_t { Pending, Running, Done };

struct JournalEntry {
  std::string undo_id;
  EntryState state = EntryState::Pending;
  std::optional<UndoRecord> record;  // held while pending
};

struct UndoJournal {
  std::deque<JournalEntry> entries;  // oldest first
};

// The restore point's id, or "tpl_" and 16 hex digits for a command. An entry
// with the same id is replaced; the oldest fall out past the capacity.
std::string journal_insert(UndoJournal& journal, UndoRecord record);

struct FoundRunning {};
struct FoundDone {};
struct NotFound {};
// A pending entry's record, taken out: the entry is running from now on.
using FindResult = std::variant<UndoRecord, FoundRunning, FoundDone, NotFound>;
FindResult journal_find(UndoJournal& journal, std::string_view undo_id);

// Ends a running entry: back to pending with its record, or done.
void journal_settle(UndoJournal& journal, std::string_view undo_id, std::optional<UndoRecord> back);

}  // namespace tv4::agent::tools::undo
