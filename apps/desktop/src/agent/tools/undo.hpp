#pragma once
// Taking an agent change back: restore points are restored only while the
// files still hold what the change wrote, recorded commands only while the
// setting still holds what the command set (or held before). Anything else
// is a conflict, which `force` overrides.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/tools/command.hpp"
#include "agent/tools/undo_journal.hpp"
#include "app/locked.hpp"
#include "http/async.hpp"
#include "importers/dead_proxy.hpp"
#include "snapshot_store/store.hpp"
#include "state/desktop_state.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::agent::tools::undo {

inline constexpr std::string_view kAgentAppPrefix = "agent:";
inline constexpr std::string_view kConflictAppId = "agent:undo-conflict";
// The post state of a file that the change removed or never wrote.
inline constexpr std::string_view kAbsent = "absent";

// Marks the first record with this restore-point id restored and disables
// the preset it was recorded for; nothing when no record has the id. The
// caller holds the state lock and saves afterwards.
void mark_snapshot_rolled_back(state::DesktopState& state, std::string_view snapshot_id);

// The answer of an undo: {"status": "undone" | "conflict" | "error", ...},
// keys in ascending order.
using Outcome = nlohmann::json;
Outcome error_outcome(std::string_view code, std::string_view message);
Outcome snapshot_missing_outcome();
// undo_failed with the message, redacted.
Outcome failed_outcome(std::string_view message);

// The lower-case SHA-256 of the file, "absent" when there is none, or the
// reason it could not be read.
std::expected<std::string, std::string> present_state(const std::filesystem::path& path);

enum class RestoreMode { Checked, Unchecked };
struct Restored {};
// Files that changed since the agent wrote them, kept in the restore point
// `snapshot_id` (app id "agent:undo-conflict").
struct Conflict {
  std::string snapshot_id;
  std::vector<std::string> paths;
  bool operator==(const Conflict&) const = default;
};
struct Gone {};
struct RestoreFailed {
  std::string message;
};
using RestoreResult = std::variant<Restored, Conflict, Gone, RestoreFailed>;

// Blocking; the caller holds the snapshot store lock. Checked mode restores
// only when every file with a recorded post state still has it. Every
// restore, failed or not, refreshes the dead-proxy findings.
RestoreResult restore_snapshot_files(const std::filesystem::path& db_path, std::string_view snapshot_id,
                                     RestoreMode mode, const importers::ScanInputs& scan);

// The worker's result: undone (with the id of a restore point that takes the
// undo back, after a forced one), a conflict, already undone, or an error outcome.
struct Undone {
  std::optional<std::string> undo_point;
  bool operator==(const Undone&) const = default;
};
struct AlreadyUndone {
  bool operator==(const AlreadyUndone&) const = default;
};
using WorkerResult = std::variant<Undone, Conflict, AlreadyUndone, Outcome>;

// Blocking, restore points only; the caller holds the snapshot store lock
// for the whole call, so restores never overlap.
WorkerResult undo_worker(const std::optional<snapshot_store::SnapshotStore>& store,
                         const importers::ScanInputs& scan, const UndoRecord& record, bool force);

// Blocking: whether the id names an agent restore point that can still be
// undone (not rolled back, every file row with a post state). This keeps
// agent edits undoable after a restart emptied the journal.
bool check_agent_point_task(const std::optional<snapshot_store::SnapshotStore>& store, std::string_view id);

// The setting changed since the command; nothing ran.
struct SettingChanged {};
// An agent tool error value on failure.
using CommandUndoResult = std::variant<Undone, SettingChanged, nlohmann::json>;

// Blocking, recorded commands only: re-reads the setting unless `force`,
// then runs the undo command through `runner`.
CommandUndoResult undo_command_task(const RecordedCommand& record, bool force,
                                    const agent::tools::exec::CommandRunner& runner);

// The outcome and whether the journal entry is done (else pending again).
struct Settled {
  Outcome outcome;
  bool done = false;
};

// Runs the worker on the blocking pool and turns its result into the
// outcome; after a forced undo the conflict point goes into the journal.
http::Task<Settled> await_undo_worker(std::function<WorkerResult()> worker,
                                      std::shared_ptr<app::Locked<UndoJournal>> journal);

// Undoes one record and settles its journal entry; a restore point that was
// undone is also marked in the desktop state, which is then saved.
http::Task<Outcome> run_undo(app_state::AppState state, std::string undo_id, UndoRecord record, bool force);

}  // namespace tv4::agent::tools::undo
