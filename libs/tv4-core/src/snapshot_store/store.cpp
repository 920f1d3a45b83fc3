#include "snapshot_store/store.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config_editor/atomic_write.hpp"
#include "text/utf8.hpp"

namespace tv4::snapshot_store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS snapshots (snapshot_id TEXT PRIMARY KEY, app_id TEXT NOT NULL, "
    "created_at INTEGER NOT NULL, rolled_back INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS snapshot_files (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "snapshot_id TEXT NOT NULL, original_path TEXT NOT NULL, existed INTEGER NOT NULL, sha256_hex TEXT, "
    "content BLOB, FOREIGN KEY(snapshot_id) REFERENCES snapshots(snapshot_id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_snapshot_files_sid ON snapshot_files(snapshot_id);";

constexpr const char* kMigration = "ALTER TABLE snapshot_files ADD COLUMN post_sha256_hex TEXT";

ConfigEditorError sql_error(const sqlite::Error& e) { return ConfigEditorError::sqlite(e.text); }

ConfigEditorError io_error(int code, std::string_view context) {
  return ConfigEditorError::io(fsio::IoError::from_errno(code, context));
}

// Creates the missing parents with the default mode and the last directory
// itself with 0700: it holds copies of other tools' settings, keys included.
std::expected<void, ConfigEditorError> create_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(io_error(ENOTDIR, "failed to create " + dir.string()));
  }
  if (fs::path parent = dir.parent_path(); !parent.empty() && parent != dir) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(io_error(ec.value(), "failed to create " + parent.string()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(io_error(errno, "failed to create " + dir.string()));
  }
  return {};
}

// The database file exists with mode 0600 before SQLite opens it, so it is
// never readable by others, not even for a moment.
// A link there is refused: the mode change and every later write would
// reach the file it points at.
std::expected<void, ConfigEditorError> prepare_db_file(const fs::path& db_path) {
  int fd = ::open(db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) {
    return std::unexpected(ConfigEditorError::io(fsio::IoError::custom(
        fsio::IoError::Kind::InvalidInput,
        "refusing to open " + db_path.string() + ": it is a symbolic link, not the restore-point store")));
  }
  if (fd < 0) return std::unexpected(io_error(errno, "failed to open " + db_path.string()));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  if (rc == 0 && (st.st_mode & 07777) != 0600) rc = ::fchmod(fd, 0600);
  int code = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(io_error(code, "failed to set the mode of " + db_path.string()));
  return {};
}

}  // namespace

std::expected<sqlite::Connection, ConfigEditorError> open_connection(const fs::path& db_path) {
  if (auto r = prepare_db_file(db_path); !r) return std::unexpected(r.error());
  auto conn = sqlite::Connection::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                             SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                                                             SQLITE_OPEN_NOFOLLOW);
  if (!conn) return std::unexpected(sql_error(conn.error()));
  sqlite3_extended_result_codes(conn->handle(), 1);
  if (auto r = conn->busy_timeout(5000); !r) return std::unexpected(sql_error(r.error()));

  {
    // journal_mode answers with the mode in force instead of failing.
    auto mode = conn->prepare("PRAGMA journal_mode=WAL");
    if (!mode) return std::unexpected(sql_error(mode.error()));
    auto row = mode->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    std::string got = *row ? mode->column_text(0).value_or("") : "";
    if (got != "wal") {
      return std::unexpected(
          ConfigEditorError::sqlite("could not switch the journal to WAL (mode " + got + ")"));
    }
  }
  if (auto r = conn->exec("PRAGMA foreign_keys=ON"); !r) return std::unexpected(sql_error(r.error()));
  return std::move(*conn);
}

std::expected<bool, ConfigEditorError> has_post_hash_column(sqlite::Connection& conn) {
  auto stmt = conn.prepare("PRAGMA table_info(snapshot_files)");
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) return false;
    if (stmt->column_text(1) == "post_sha256_hex") return true;
  }
}

std::expected<SnapshotStore, ConfigEditorError> open(const fs::path& db_path) {
  if (fs::path dir = db_path.parent_path(); !dir.empty()) {
    if (auto r = create_private_dir(dir); !r) return std::unexpected(r.error());
  }
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto r = conn->exec(kSchema); !r) return std::unexpected(sql_error(r.error()));
  auto has = has_post_hash_column(*conn);
  if (!has) return std::unexpected(has.error());
  if (!*has) {
    // The write lock is taken at BEGIN, so two processes cannot both add it.
    auto tx = sqlite::Transaction::begin(*conn, "BEGIN IMMEDIATE");
    if (!tx) return std::unexpected(sql_error(tx.error()));
    auto again = has_post_hash_column(*conn);
    if (!again) return std::unexpected(again.error());
    if (!*again) {
      if (auto r = conn->exec(kMigration); !r) return std::unexpected(sql_error(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(sql_error(r.error()));
  }
  return SnapshotStore{db_path};
}

std::expected<LoadedSnapshot, ConfigEditorError> load_snapshot(const fs::path& db_path,
                                                               std::string_view snapshot_id) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(conn.error());

  auto head = conn->prepare("SELECT app_id, created_at, rolled_back FROM snapshots WHERE snapshot_id = ?1");
  if (!head) return std::unexpected(sql_error(head.error()));
  if (auto r = head->bind_text(1, snapshot_id); !r) return std::unexpected(sql_error(r.error()));
  auto row = head->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) return std::unexpected(ConfigEditorError::snapshot_not_found(std::string(snapshot_id)));

  LoadedSnapshot out;
  out.snapshot_id = snapshot_id;
  out.app_id = head->column_text(0).value_or("");
  out.created_at = head->column_int64(1);
  out.rolled_back = head->column_int64(2) != 0;

  auto files = conn->prepare(
      "SELECT original_path, existed, sha256_hex, post_sha256_hex FROM snapshot_files WHERE snapshot_id = ?1 "
      "ORDER BY id ASC");
  if (!files) return std::unexpected(sql_error(files.error()));
  if (auto r = files->bind_text(1, snapshot_id); !r) return std::unexpected(sql_error(r.error()));
  for (;;) {
    auto f = files->step();
    if (!f) return std::unexpected(sql_error(f.error()));
    if (!*f) break;
    out.files.push_back(SnapshotFileEntry{files->column_text(0).value_or(""), files->column_int64(1) != 0,
                                          files->column_text(2), files->column_text(3)});
  }
  return out;
}

std::expected<RestoreReport, ConfigEditorError> restore_snapshot(const fs::path& db_path,
                                                                 std::string_view snapshot_id) {
  auto conn = open_connection(db_path);
  if (!conn) return std::unexpected(conn.error());

  {
    auto exists = conn->prepare("SELECT EXISTS(SELECT 1 FROM snapshots WHERE snapshot_id = ?1)");
    if (!exists) return std::unexpected(sql_error(exists.error()));
    if (auto r = exists->bind_text(1, snapshot_id); !r) return std::unexpected(sql_error(r.error()));
    auto row = exists->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row || exists->column_int64(0) == 0) {
      return std::unexpected(ConfigEditorError::snapshot_not_found(std::string(snapshot_id)));
    }
  }

  struct File {
    std::string path;
    bool existed;
    std::optional<std::string> digest;
    std::optional<std::string> content;
  };
  std::vector<File> files;
  {
    auto stmt = conn->prepare(
        "SELECT original_path, existed, sha256_hex, content FROM snapshot_files WHERE snapshot_id = ?1 "
        "ORDER BY id ASC");
    if (!stmt) return std::unexpected(sql_error(stmt.error()));
    if (auto r = stmt->bind_text(1, snapshot_id); !r) return std::unexpected(sql_error(r.error()));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      if (!*row) break;
      files.push_back(File{stmt->column_text(0).value_or(""), stmt->column_int64(1) != 0,
                           stmt->column_text(2), stmt->column_blob(3)});
    }
  }

  RestoreReport report;
  report.snapshot_id = snapshot_id;
  for (const File& f : files) {
    const fs::path path(f.path);
    if (f.existed) {
      if (auto r = config_editor::replace_file_atomic(path, f.content.value_or("")); !r) {
        return std::unexpected(r.error());
      }
      auto back = fsio::read_all(path);
      if (!back) return std::unexpected(ConfigEditorError::io(back.error()));
      std::string got = digest::sha256_hex(*back);
      if (f.digest && *f.digest != got) {
        return std::unexpected(ConfigEditorError::rollback_verification(f.path, *f.digest, got));
      }
      report.restored.push_back(f.path);
    } else {
      // Exists as the creation saw it, through links: a dangling link the
      // user keeps in place of the file is not theirs to lose.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        if (::unlink(path.c_str()) != 0)
          return std::unexpected(io_error(errno, "failed to remove " + f.path));
        report.removed.push_back(f.path);
      }
    }
  }

  auto mark = conn->prepare("UPDATE snapshots SET rolled_back = 1 WHERE snapshot_id = ?1");
  if (!mark) return std::unexpected(sql_error(mark.error()));
  if (auto r = mark->bind_text(1, snapshot_id); !r) return std::unexpected(sql_error(r.error()));
  if (auto r = mark->run(); !r) return std::unexpected(sql_error(r.error()));
  return report;
}

fs::path fallback_db_path() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  return base / "tv4-desktop-fallback-state" / "snapshots.db";
}

std::optional<SnapshotStore> open_with_fallback(const fs::path& primary, const fs::path& fallback) {
  if (auto s = open(primary)) return std::move(*s);

  // The fallback lives in a shared temporary directory: another user could
  // have planted the directory or a link to steer the copies elsewhere.
  const fs::path dir = fallback.parent_path();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  } else if (errno == ENOENT) {
    if (!create_private_dir(dir)) return std::nullopt;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (auto s = open(fallback)) return std::move(*s);
  return std::nullopt;
}

}  // namespace tv4::snapshot_store
