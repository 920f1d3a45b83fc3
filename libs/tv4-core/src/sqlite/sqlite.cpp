/*
 * Wraps the SQLite C API in move-only owners of its handles and turns failing result codes into
 * Error values. A Connection makes Statements through prepare, and a Transaction sends its BEGIN,
 * COMMIT and ROLLBACK through exec on the Connection it points to, so that Connection must outlive
 * it and must not be moved meanwhile. A Statement keeps the raw connection handle as well, only to
 * read the error details after one of its calls fails. Errors that SQLite reports pass through
 * disk_full_named, so a full disk reads the same from every path.
 */
#include "sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <climits>

namespace tv4::sqlite {

namespace {

// Extended result codes keep the primary code in their low byte, so the mask lets variants match
// too: SQLITE_IOERR_WRITE is 778, and 778 & 0xff is 10, SQLITE_IOERR.
Error disk_full_named(Error e) {
  const int primary = e.code & 0xff;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && e.system_errno == ENOSPC)) e.text = kDiskFullText;
  return e;
}

// With a connection, rc is ignored and the details come from its most recent failed call, so this
// must run before another call on the same connection replaces them.
Error error_of(sqlite3* db, int rc) {
  if (db != nullptr)
    return disk_full_named({sqlite3_extended_errcode(db), sqlite3_errmsg(db), sqlite3_system_errno(db)});
  return disk_full_named({rc, sqlite3_errstr(rc)});
}

}  // namespace

Result<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle that holds the message, so the error is read
    // first and the handle closed after; closing a null handle does nothing.
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check a self-move would close the handle and then keep the closed pointer.
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<void> Connection::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // The message is copied into the Error before sqlite3_free releases SQLite's buffer.
    Error e{rc, msg != nullptr ? std::string(msg) : std::string(sqlite3_errstr(rc)),
            sqlite3_system_errno(db_)};
    sqlite3_free(msg);
    return std::unexpected(disk_full_named(std::move(e)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int; a larger size would turn negative in the cast, which SQLite
  // reads as "up to the first NUL", and a string_view need not have one.
  if (sql.size() > static_cast<std::size_t>(INT_MAX))
    return std::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return Statement(stmt, db_);
}

Result<void> Connection::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Error Connection::last_error() const { return error_of(db_, SQLITE_ERROR); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  return check_bind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // A zero-length blob must still be a blob, not NULL: pass a non-null pointer.
  static const char kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                        SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob_borrowed(int index, std::string_view bytes) {
  static const char kEmpty = 0;
  // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes; the empty case needs
  // a non-null pointer as in bind_blob.
  return check_bind(
      sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(), SQLITE_STATIC));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  // Rows that do turn up are stepped over and dropped; the loop ends at the first error or when
  // the statement is done.
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

Result<void> Statement::reset() {
  // sqlite3_reset returns the error of a failed step once more, so a failure here can be the
  // earlier one. The bindings are cleared in either case.
  int rc = sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db_, rc));
  return {};
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::string> Statement::column_text(int col) const {
  if (column_is_null(col)) return std::nullopt;
  // The text is fetched before its length, since fetching may convert the value and the byte count
  // must be that of the converted form.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  if (p == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::column_blob(int col) const {
  if (column_is_null(col)) return std::nullopt;
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // SQLite gives a null pointer for a zero-length blob; it becomes an empty string, distinct from
  // the nullopt of NULL.
  if (p == nullptr) return std::string();
  return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

Result<Transaction> Transaction::begin(Connection& conn, const char* begin_sql) {
  if (auto r = conn.exec(begin_sql); !r) return std::unexpected(r.error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // A destructor can't report a failed rollback, so the result is dropped. conn_ is null after a
  // commit or a move, and then nothing runs.
  if (conn_ != nullptr) (void)conn_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  // A failed COMMIT leaves conn_ set, so the destructor still rolls back. After a successful one
  // neither commit nor connection() may be called, as both dereference conn_.
  if (r) conn_ = nullptr;
  return r;
}

}  // namespace tv4::sqlite
