// The SQLite store: a small RAII wrapper over the C API, opened fresh for every
// operation. The service reaches it through the jobs of store/jobs.h and the store
// modules beside this file (settings, accounts, projects), which hold its SQL.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* s) : s_(s) {}
  Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int i, std::string_view text);
  Statement& bind(int i, int64_t value);
  Statement& bind_real(int i, double value);
  Statement& bind_null(int i);
  Statement& bind_blob(int i, std::string_view bytes);
  // Steps once: true while a row is available, false when done.
  Result<bool> step();
  // Steps to completion (for statements without rows).
  Status run();
  void reset();

  int columns() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  // The column's storage class in the current row (SQLITE_INTEGER, SQLITE_TEXT, ...).
  int type(int i) const;
  std::string text(int i) const;
  int64_t integer(int i) const;
  double real(int i) const;
  std::string blob(int i) const;

 private:
  sqlite3_stmt* s_ = nullptr;
  Status bind_status_;
};

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* db) : db_(db) {}
  Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  ~Db();

  // Runs a batch of statements.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Rows changed by the last statement.
  int64_t changes() const;
  bool autocommit() const;
  sqlite3* raw() const { return db_; }
  // The connection's current error as an Error with SQLite's message.
  Error last_error() const;

 private:
  sqlite3* db_ = nullptr;
};

// A transaction begun with "BEGIN IMMEDIATE" (or BEGIN); rolled back when dropped
// before commit().
class Transaction {
 public:
  static Result<Transaction> begin(Db& db, bool immediate = true);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// Opens local.sqlite3 in the data directory: read-write, create, URI names, no
// internal mutex; busy time-out 4 s; foreign keys on. Never on a worker thread (the
// service reaches it through with_db/with_write); worker checks abort when it is.
// The first call of the process turns SQLite's memory statistics off.
Result<Db> open_database(const std::string& data_dir);
// Applies the schema batch once per start.
Status init_database(const std::string& data_dir);
// Whether an owner account exists (own connection).
Result<bool> owner_exists(const std::string& data_dir);

// The schema batch, in the order it is applied.
extern const char* const kSchemaSql;

}  // namespace cv
