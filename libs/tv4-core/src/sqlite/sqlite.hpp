#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tv4::sqlite {

// SQLite's own message for a failed call (sqlite3_errmsg of the connection,
// or sqlite3_errstr when there is no connection yet), except for a full disk,
// which SQLite reports either as SQLITE_FULL or as a plain I/O error whose
// system error is ENOSPC: both read kDiskFullText.
struct Error {
  int code = 0;
  std::string text;
  int system_errno = 0;  // the OS error behind an I/O failure, 0 when none
  const std::string& message() const { return text; }
};

inline constexpr const char* kDiskFullText = "the disk is full (no space left on the device)";

template <typename T>
using Result = std::expected<T, Error>;

class Statement;

// One open connection; closed with sqlite3_close_v2 so that a statement left
// unfinalised cannot keep it alive.
class Connection {
 public:
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without results.
  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  Result<void> busy_timeout(int ms);
  Error last_error() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in "?1". Text and blobs are copied, except
  // with bind_blob_borrowed, whose bytes must outlive the next step().
  Result<void> bind_text(int index, std::string_view text);
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_blob_borrowed(int index, std::string_view bytes);
  Result<void> bind_int64(int index, std::int64_t value);

  // true while a row is available, false once the statement is done.
  Result<bool> step();
  // Runs a statement that returns no rows to its end.
  Result<void> run();
  // Makes the statement ready to run again with new bindings.
  Result<void> reset();

  bool column_is_null(int col) const;
  std::int64_t column_int64(int col) const;
  std::optional<std::string> column_text(int col) const;  // nullopt for NULL
  std::optional<std::string> column_blob(int col) const;  // nullopt for NULL

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Opens a transaction with the given BEGIN statement and rolls it back when
// it goes out of scope without commit().
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn, const char* begin_sql);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  Connection& connection() { return *conn_; }

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_ = nullptr;
};

}  // namespace tv4::sqlite
