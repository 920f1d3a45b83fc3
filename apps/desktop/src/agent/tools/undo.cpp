/*
 * Undoes a recorded agent change, either by running a stored command or by restoring files from a
 * snapshot. Before restoring, each file is compared with the hash of what the change wrote; a
 * difference is a conflict, and the user's version is first saved in a restore point of its own. A
 * forced undo goes on past the conflict and can itself be undone through that point. run_undo
 * drives both kinds on the blocking pool and then settles the journal, which gets the record back
 * unless the undo is finished.
 */
#include "agent/tools/undo.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/undo_journal.hpp"
#include "app_state/app_state.hpp"
#include "blueprint/snapshot.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::agent::tools::undo {

namespace fs = std::filesystem;
using config_editor::ConfigEditorError;

namespace {

constexpr std::string_view kInternal = "the undo stopped with an internal error";
constexpr std::string_view kUnavailable =
    "there is no record of what this change wrote, so undoing it could overwrite a later edit; nothing "
    "changed";
// How many of the newest conflict points are compared before a new one is created.
constexpr std::size_t kReusableConflictPoints = 16;

std::string redacted(std::string_view text) { return agent::redact::apply_redaction_rules(text).text; }

std::string sql_text(const sqlite::Error& e) { return ConfigEditorError::sqlite(e.text).message(); }

// One file of a conflict as the user left it.
struct PresentFile {
  // Equality covers all three fields. An absent file has no hash, which matches a NULL in the
  // database.
  std::string path;
  bool existed = false;
  std::optional<std::string> sha256_hex;
  bool operator==(const PresentFile&) const = default;
};

// Where a restore point over exactly these files in this state is already
// kept, among the newest conflict points that were not restored.
std::expected<std::optional<std::string>, std::string> reusable_conflict_point(
    sqlite::Connection& conn, const std::vector<PresentFile>& files) {
  std::vector<std::string> candidates;
  {
    // Newest first, with rowid deciding between points created at the same time.
    auto stmt = conn.prepare(
        "SELECT snapshot_id FROM snapshots WHERE app_id = ?1 AND rolled_back = 0 "
        "ORDER BY created_at DESC, rowid DESC LIMIT ?2");
    if (!stmt) return std::unexpected(sql_text(stmt.error()));
    if (auto r = stmt->bind_text(1, kConflictAppId); !r) return std::unexpected(sql_text(r.error()));
    if (auto r = stmt->bind_int64(2, kReusableConflictPoints); !r)
      return std::unexpected(sql_text(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      candidates.push_back(stmt->column_text(0).value_or(""));
    }
  }
  auto rows = conn.prepare(
      "SELECT original_path, existed, sha256_hex FROM snapshot_files WHERE snapshot_id = ?1 ORDER BY id ASC");
  if (!rows) return std::unexpected(sql_text(rows.error()));
  for (const std::string& id : candidates) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before each new id.
    if (auto r = rows->reset(); !r) return std::unexpected(sql_text(r.error()));
    if (auto r = rows->bind_text(1, id); !r) return std::unexpected(sql_text(r.error()));
    std::vector<PresentFile> kept;
    for (;;) {
      auto row = rows->step();
      if (!row) return std::unexpected(sql_text(row.error()));
      if (!*row) break;
      kept.push_back(
          PresentFile{rows->column_text(0).value_or(""), rows->column_int64(1) != 0, rows->column_text(2)});
    }
    // Vector equality needs the same files in the same order. A point that covers one more file,
    // or holds another hash for one of them, does not match.
    if (kept == files) return id;
  }
  return std::nullopt;
}

// Overwrites without looking at the present files, so callers must have compared them or been told
// to force. A missing snapshot becomes Gone, any other error RestoreFailed.
RestoreResult restore_unchecked(const fs::path& db_path, std::string_view snapshot_id,
                                const importers::ScanInputs& scan) {
  auto restored = snapshot_store::restore_snapshot(db_path, snapshot_id);
  // Some files may have been written even when the restore failed.
  importers::invalidate_endpoint_scan(scan);
  importers::scan_dead_proxies(scan);
  if (restored) return Restored{};
  if (restored.error().kind() == ConfigEditorError::Kind::SnapshotNotFound) return Gone{};
  return RestoreFailed{fmt::format("snapshot rollback failed for '{}': {}", snapshot_id, restored.error())};
}

// Stores what the forced undo left in the files of the conflict point, so
// that the point can bring the user's versions back through a checked undo.
std::optional<std::string> record_post_states(const fs::path& db_path, const std::string& point) {
  // The returned text is the problem; none means that the hash of each file was stored.
  auto conn = snapshot_store::open_connection(db_path);
  if (!conn) return conn.error().message();
  {
    // Without this check a deleted point would give no rows below and look like a success.
    auto exists = conn->prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE snapshot_id = ?1)");
    if (!exists) return sql_text(exists.error());
    if (auto r = exists->bind_text(1, point); !r) return sql_text(r.error());
    auto row = exists->step();
    if (!row) return sql_text(row.error());
    if (!*row || exists->column_int64(0) == 0) return std::string("the restore point is gone");
  }
  std::vector<std::pair<std::int64_t, std::string>> files;
  {
    auto stmt =
        conn->prepare("SELECT id, original_path FROM snapshot_files WHERE snapshot_id = ?1 ORDER BY id ASC");
    if (!stmt) return sql_text(stmt.error());
    if (auto r = stmt->bind_text(1, point); !r) return sql_text(r.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return sql_text(row.error());
      if (!*row) break;
      files.emplace_back(stmt->column_int64(0), stmt->column_text(1).value_or(""));
    }
  }
  auto update = conn->prepare("UPDATE snapshot_files SET post_sha256_hex = ?2 WHERE id = ?1");
  if (!update) return sql_text(update.error());
  for (const auto& [id, path] : files) {
    // A file that the forced undo removed is stored as the absent marker, so a later checked undo
    // can compare that state too.
    auto state = present_state(path);
    if (!state) return state.error();
    if (auto r = update->reset(); !r) return sql_text(r.error());
    if (auto r = update->bind_int64(1, id); !r) return sql_text(r.error());
    if (auto r = update->bind_text(2, *state); !r) return sql_text(r.error());
    if (auto r = update->run(); !r) return sql_text(r.error());
  }
  return std::nullopt;
}

// Expects Gone or RestoreFailed; std::get throws for anything else. Both callers have ruled out
// Restored, and Conflict cannot come from an unchecked restore.
Outcome worker_failure(const RestoreResult& r) {
  if (std::holds_alternative<Gone>(r)) return snapshot_missing_outcome();
  return failed_outcome(std::get<RestoreFailed>(r).message);
}

// The name the read-back rules go by: the program's file stem, lower-cased.
std::string program_kind(const fs::path& program) {
  // "/usr/bin/Git.exe" gives "git". A stem that is not UTF-8 gives an empty name.
  const std::string stem = program.stem().string();
  if (!text::is_valid_utf8(stem)) return {};
  return text::ascii_lower(stem);
}

// The old value passes as well as the written one, since undoing then changes nothing. With "b"
// written over "a", both "a" and "b" pass and "c" does not. An unset value passes only if there
// was none before, and an unreadable one counts as changed.
bool setting_unchanged(const agent::tools::exec::OldValue& now, const RecordedCommand& record) {
  using Kind = agent::tools::exec::OldValue::Kind;
  switch (now.kind) {
    case Kind::Value: return now.value == record.set_value || now.value == record.old_value;
    case Kind::Unset: return !record.old_value.has_value();
    case Kind::Unreadable: return false;
  }
  return false;
}

}  // namespace

// Does nothing for an id without a record. Otherwise the entry for the record's target also leaves
// enabled_presets, since its files are back to their earlier state.
void mark_snapshot_rolled_back(state::DesktopState& state, std::string_view snapshot_id) {
  auto it = std::ranges::find_if(
      state.snapshots, [&](const state::SnapshotRecord& r) { return r.snapshot_id == snapshot_id; });
  if (it == state.snapshots.end()) return;
  it->restored = true;
  state.enabled_presets.erase(it->target);
}

// Decoded lossily because nlohmann::json throws when it serialises a string that is not valid
// UTF-8.
Outcome error_outcome(std::string_view code, std::string_view message) {
  return Outcome{{"status", "error"},
                 {"code", text::decode_utf8_lossy(code)},
                 {"message", text::decode_utf8_lossy(message)}};
}

Outcome snapshot_missing_outcome() {
  return error_outcome("snapshot_missing", "the restore point of this change is gone");
}

Outcome failed_outcome(std::string_view message) { return error_outcome("undo_failed", redacted(message)); }

// Gives the hex hash of the content or the absent marker, so callers can compare either with a
// stored post state as plain text. ENOTDIR counts as absent too, as when a parent folder became a
// file. Any other failure is an error, so an unreadable file is not mistaken for a deleted one.
std::expected<std::string, std::string> present_state(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::string(kAbsent);
    return std::unexpected(fsio::IoError::from_errno(errno, "failed to read " + path.string()).message());
  }
  auto bytes = fsio::read_regular_file(path);
  if (!bytes) return std::unexpected(bytes.error().message());
  return digest::sha256_hex(*bytes);
}

RestoreResult restore_snapshot_files(const fs::path& db_path, std::string_view snapshot_id, RestoreMode mode,
                                     const importers::ScanInputs& scan) {
  if (snapshot_id.empty()) return Gone{};
  if (mode == RestoreMode::Unchecked) return restore_unchecked(db_path, snapshot_id, scan);

  auto conn = snapshot_store::open_connection(db_path);
  if (!conn) return RestoreFailed{conn.error().message()};
  std::vector<PresentFile> changed;
  {
    // Rows without a post hash have nothing to compare with and are left out here; undo_worker
    // refuses such snapshots before it gets this far.
    auto stmt = conn->prepare(
        "SELECT original_path, existed, sha256_hex, post_sha256_hex FROM snapshot_files "
        "WHERE snapshot_id = ?1 AND post_sha256_hex IS NOT NULL ORDER BY id ASC");
    if (!stmt) return RestoreFailed{sql_text(stmt.error())};
    if (auto r = stmt->bind_text(1, snapshot_id); !r) return RestoreFailed{sql_text(r.error())};
    for (;;) {
      auto row = stmt->step();
      if (!row) return RestoreFailed{sql_text(row.error())};
      if (!*row) break;
      std::string path = stmt->column_text(0).value_or("");
      auto state = present_state(path);
      if (!state) return RestoreFailed{state.error()};
      if (*state == stmt->column_text(3)) continue;
      const bool exists = *state != kAbsent;
      changed.push_back(PresentFile{std::move(path), exists, exists ? std::optional(*state) : std::nullopt});
    }
  }
  // Each compared file still holds what the change left, so restoring loses no later edit.
  if (changed.empty()) return restore_unchecked(db_path, snapshot_id, scan);

  // The user's versions are kept before anything could overwrite them.
  auto reused = reusable_conflict_point(*conn, changed);
  if (!reused) return RestoreFailed{reused.error()};
  Conflict conflict;
  for (const PresentFile& f : changed) conflict.paths.push_back(text::decode_utf8_lossy(f.path));
  // Trying the same conflicting undo again returns the same point instead of storing another copy
  // each time.
  if (*reused) {
    conflict.snapshot_id = std::move(**reused);
    return conflict;
  }
  std::vector<fs::path> paths;
  // Keeps the order of changed, because the comparison in reusable_conflict_point depends on it.
  for (const PresentFile& f : changed) paths.emplace_back(f.path);
  auto created = blueprint::create_snapshot(db_path, kConflictAppId, paths);
  if (!created) return RestoreFailed{created.error().message()};
  conflict.snapshot_id = std::move(*created);
  return conflict;
}

// Refuses first, then restores with the check, and overwrites only when forced. Nothing is written
// to the user's files before the checked restore has found no difference or has saved the
// differing versions.
WorkerResult undo_worker(const std::optional<snapshot_store::SnapshotStore>& store,
                         const importers::ScanInputs& scan, const UndoRecord& record, bool force) {
  const auto* edit_point = std::get_if<EditPoint>(&record);
  const auto* op_point = std::get_if<OpPoint>(&record);
  const bool edit = edit_point != nullptr;
  // A RecordedCommand has no snapshot, so id stays null and the record is answered as
  // snapshot_missing.
  const std::string* id = edit ? &edit_point->snapshot_id : op_point ? &op_point->snapshot_id : nullptr;
  if (id == nullptr || id->empty() || !store) return snapshot_missing_outcome();
  const fs::path& db = store->db_path;

  auto loaded = snapshot_store::load_snapshot(db, *id);
  if (!loaded) {
    if (loaded.error().kind() == ConfigEditorError::Kind::SnapshotNotFound) return snapshot_missing_outcome();
    return failed_outcome(loaded.error().message());
  }
  if (loaded->rolled_back) return AlreadyUndone{};
  // One file without a post hash is enough to refuse the whole snapshot: the checked restore would
  // skip it in the comparison and still overwrite it.
  const bool unrecorded = loaded->files.empty() || std::ranges::any_of(loaded->files, [](const auto& f) {
                            return !f.post_sha256_hex.has_value();
                          });
  // The app id prefix is required for edit points and not for operation points.
  if ((edit && !loaded->app_id.starts_with(kAgentAppPrefix)) || unrecorded)
    return error_outcome("undo_unavailable", kUnavailable);

  RestoreResult checked = restore_snapshot_files(db, *id, RestoreMode::Checked, scan);
  if (std::holds_alternative<Restored>(checked)) return Undone{};
  if (!std::holds_alternative<Conflict>(checked)) return worker_failure(checked);
  Conflict conflict = std::get<Conflict>(std::move(checked));
  // The conflict already names the point that holds the user's versions, although no file was
  // touched.
  if (!force) return conflict;

  // Even with force the checked restore ran first, since that is the step that stored the user's
  // versions.
  RestoreResult forced = restore_snapshot_files(db, *id, RestoreMode::Unchecked, scan);
  if (!std::holds_alternative<Restored>(forced)) return worker_failure(forced);
  // The files are restored by now, so a failure here does not fail the undo. It only withholds the
  // new undo point, because a point lacking post hashes would be refused as undo_unavailable.
  if (auto problem = record_post_states(db, conflict.snapshot_id)) {
    std::cerr << fmt::format("[Tolvane] undo: restore point {} of the user's bytes is not offered: {}\n",
                             conflict.snapshot_id, redacted(*problem))
              << std::flush;
    return Undone{};
  }
  return Undone{conflict.snapshot_id};
}

// Applies the conditions undo_worker sets for an edit point, without comparing the files on disk.
// A missing store or a failed load reads as false.
bool check_agent_point_task(const std::optional<snapshot_store::SnapshotStore>& store, std::string_view id) {
  if (!store) return false;
  auto loaded = snapshot_store::load_snapshot(store->db_path, id);
  if (!loaded) return false;
  return loaded->app_id.starts_with(kAgentAppPrefix) && !loaded->rolled_back && !loaded->files.empty() &&
         std::ranges::all_of(loaded->files, [](const auto& f) { return f.post_sha256_hex.has_value(); });
}

CommandUndoResult undo_command_task(const RecordedCommand& record, bool force,
                                    const agent::tools::exec::CommandRunner& runner) {
  const fs::path program(record.program);
  const std::chrono::seconds limit(record.timeout_s);
  // The current setting is read only when the record says how; without read_old, or with force,
  // the command runs without a comparison.
  if (!force && record.read_old) {
    const agent::tools::exec::OldValue now =
        agent::tools::exec::read_old_value(program, program_kind(program), *record.read_old, limit, runner);
    if (!setting_unchanged(now, record)) return SettingChanged{};
  }
  const agent::tools::exec::RunResult run =
      runner(agent::tools::exec::build_command(program, record.undo_args), limit, false);
  if (!run) {
    using Kind = runtime::RuntimeError::Kind;
    // A timeout and a stall share one message, apart from errors such as a program that could not
    // be started.
    if (run.error().kind() == Kind::TimedOut || run.error().kind() == Kind::NoProgress)
      return contract::error_value("undo_failed", "the undo command did not finish in time");
    return contract::error_value("run_failed", redacted(run.error().message()));
  }
  if (run->exit_code != 0)
    return contract::error_value("undo_failed",
                                 fmt::format("the undo command exited with code {}", run->exit_code));
  return Undone{};
}

http::Task<Settled> await_undo_worker(std::function<WorkerResult()> worker,
                                      std::shared_ptr<app::Locked<UndoJournal>> journal) {
  std::optional<WorkerResult> result;
  // The lambda may refer to locals because the coroutine stays suspended, with its frame alive,
  // until the work ends. An exception is caught inside and leaves result empty, which becomes the
  // internal error below.
  co_await http::run_blocking([&] {
    try {
      result = worker();
    } catch (...) {
      result.reset();
    }
  });
  if (!result) co_return Settled{failed_outcome(kInternal), false};
  if (auto* undone = std::get_if<Undone>(&*result)) {
    // An undo point exists only after a forced undo over a conflict. It is entered in the journal
    // as an edit point, and its new id lets the user take the forced undo back.
    if (!undone->undo_point) co_return Settled{Outcome{{"status", "undone"}}, true};
    std::string id =
        journal->with([&](UndoJournal& j) { return journal_insert(j, EditPoint{*undone->undo_point}); });
    co_return Settled{Outcome{{"status", "undone"}, {"undo_id", std::move(id)}}, true};
  }
  if (auto* conflict = std::get_if<Conflict>(&*result)) {
    // Not done, so the record is kept and the user can repeat the undo with force.
    co_return Settled{Outcome{{"status", "conflict"},
                              {"conflict_snapshot_id", conflict->snapshot_id},
                              {"paths", conflict->paths}},
                      false};
  }
  // An error for the caller, yet done, because there is nothing left to undo with this record.
  if (std::holds_alternative<AlreadyUndone>(*result))
    co_return Settled{error_outcome("already_undone", "this change was already undone"), true};
  co_return Settled{std::get<Outcome>(std::move(*result)), false};
}

// Takes its arguments by value because a coroutine can outlive the caller's variables.
http::Task<Outcome> run_undo(app_state::AppState state, std::string undo_id, UndoRecord record, bool force) {
  Settled settled;
  if (const auto* command = std::get_if<RecordedCommand>(&record)) {
    std::optional<CommandUndoResult> result;
    const agent::tools::exec::CommandRunner runner = agent::tools::exec::default_runner();
    co_await http::run_blocking([&] {
      try {
        result = undo_command_task(*command, force, runner);
      } catch (...) {
        result.reset();
      }
    });
    if (!result) {
      settled = {failed_outcome(kInternal), false};
    } else if (std::holds_alternative<Undone>(*result)) {
      settled = {Outcome{{"status", "undone"}}, true};
    } else if (std::holds_alternative<SettingChanged>(*result)) {
      settled = {Outcome{{"status", "conflict"}}, false};
    } else {
      const auto& value = std::get<nlohmann::json>(*result);
      // Gives an empty string when the field is missing or not a string, so an odd error value
      // still leads to a usable outcome.
      const auto text = [&](const char* key) {
        const auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      const std::string code = text("code");
      settled = {error_outcome(code.empty() ? "undo_failed" : code, redacted(text("message"))), false};
    }
  } else {
    // Built in its own statement: g++ 12 destroys a temporary of a co_await
    // operand twice.
    std::function<WorkerResult()> worker = [core = state.core, record, force] {
      // The whole undo, from loading the snapshot to recording hashes, runs inside one call to
      // with. The record is captured as a copy because the original is still needed for the
      // journal afterwards.
      return core->with([&](app_state::CoreContext& c) {
        return undo_worker(c.snapshot_store, c.scan_inputs(), record, force);
      });
    };
    settled = co_await await_undo_worker(std::move(worker), state.undo_journal);
    // Conflicts, errors and already_undone leave the desktop state as it is. The update includes a
    // file write, so it goes to the blocking pool too.
    if (settled.outcome.value("status", "") == "undone") {
      co_await http::run_blocking([&] {
        state.state->with([&](state::DesktopState& s) {
          mark_snapshot_rolled_back(s, undo_id);
          state::save_desktop_state_logged(s, state.state_path);
        });
      });
    }
  }
  // Runs for both kinds of record and after each outcome. Passing none closes the entry; passing
  // the record back keeps a failed or conflicting undo available for another try.
  state.undo_journal->with([&](UndoJournal& j) {
    journal_settle(j, undo_id, settled.done ? std::nullopt : std::optional<UndoRecord>(std::move(record)));
  });
  co_return std::move(settled.outcome);
}

}  // namespace tv4::agent::tools::undo
