#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"
#include "sqlite/sqlite.hpp"

namespace tv4::snapshot_store {

using config_editor::ConfigEditorError;

// The restore-point store. It holds only the database path; every operation
// opens a connection of its own.
struct SnapshotStore {
  std::filesystem::path db_path;
};

struct SnapshotFileEntry {
  std::string original_path;
  bool existed = false;
  std::optional<std::string> sha256_hex;
  std::optional<std::string> post_sha256_hex;
  bool operator==(const SnapshotFileEntry&) const = default;
};

struct LoadedSnapshot {
  std::string snapshot_id;
  std::string app_id;
  std::int64_t created_at = 0;
  bool rolled_back = false;
  std::vector<SnapshotFileEntry> files;  // ascending insertion order
};

struct RestoreReport {
  std::string snapshot_id;
  std::vector<std::string> restored;
  std::vector<std::string> removed;
};

// Creates the database (0600, directory 0700), the schema and the column
// migration.
std::expected<SnapshotStore, ConfigEditorError> open(const std::filesystem::path& db_path);

// A connection with the store's settings: WAL, foreign keys, 5 s busy
// timeout, extended result codes. The file is made 0600 before SQLite sees it.
std::expected<sqlite::Connection, ConfigEditorError> open_connection(const std::filesystem::path& db_path);

std::expected<bool, ConfigEditorError> has_post_hash_column(sqlite::Connection& conn);

std::expected<LoadedSnapshot, ConfigEditorError> load_snapshot(const std::filesystem::path& db_path,
                                                               std::string_view snapshot_id);

std::expected<RestoreReport, ConfigEditorError> restore_snapshot(const std::filesystem::path& db_path,
                                                                 std::string_view snapshot_id);

// T/tv4-desktop-fallback-state/snapshots.db, T being TMPDIR or /tmp.
std::filesystem::path fallback_db_path();

// Opens the primary database, else the fallback one; the fallback directory is
// refused when it is a symbolic link or belongs to another user. No message.
std::optional<SnapshotStore> open_with_fallback(const std::filesystem::path& primary,
                                                const std::filesystem::path& fallback);

}  // namespace tv4::snapshot_store
