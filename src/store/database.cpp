/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into Status or Result
 * values. A caller opens a connection, may begin a transaction on it, prepares statements, binds,
 * steps and reads columns of the current row. A Transaction keeps a plain pointer to its Db, so
 * that Db must stay in place and outlive it.
 */
#include "store/database.h"

#include "common/limits.h"
#include "common/runtime.h"

namespace cv {

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    s_ = o.s_;
    o.s_ = nullptr;
    bind_status_ = std::move(o.bind_status_);
  }
  return *this;
}

Statement::~Statement() {
  if (s_) sqlite3_finalize(s_);
}

namespace {
// A null handle, which SQLite yields when it cannot allocate a connection, has no message to ask
// for, hence the fixed text.
Error sqlite_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }
}  // namespace

// Keeps the first bind failure and skips later binds, so calls can be chained unchecked; step()
// then reports it.
#define CV_BIND(call)                                                        \
  do {                                                                       \
    if (bind_status_.ok() && (call) != SQLITE_OK)                            \
      bind_status_ = sqlite_error(sqlite3_db_handle(s_));                    \
  } while (0)

Statement& Statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the view may end before the statement
  // is stepped.
  CV_BIND(sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int i, int64_t value) {
  CV_BIND(sqlite3_bind_int64(s_, i, value));
  return *this;
}
Statement& Statement::bind_real(int i, double value) {
  CV_BIND(sqlite3_bind_double(s_, i, value));
  return *this;
}
Statement& Statement::bind_null(int i) {
  CV_BIND(sqlite3_bind_null(s_, i));
  return *this;
}
Statement& Statement::bind_blob(int i, std::string_view bytes) {
  CV_BIND(sqlite3_bind_blob(s_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT));
  return *this;
}
#undef CV_BIND

Result<bool> Statement::step() {
  if (!bind_status_.ok()) return bind_status_.error();
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(sqlite3_db_handle(s_));
}

// Discards any rows on the way to completion; a failed bind or step ends the loop with its error.
Status Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) return {};
  }
}

void Statement::reset() {
  // The result is ignored because it only repeats the error of the last step. Resetting alone
  // keeps the old parameter values, so they are cleared separately.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_status_ = {};
}

int Statement::columns() const { return sqlite3_column_count(s_); }
std::string Statement::column_name(int i) const { return sqlite3_column_name(s_, i); }
bool Statement::is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
int Statement::type(int i) const { return sqlite3_column_type(s_, i); }
std::string Statement::text(int i) const {
  const unsigned char* t = sqlite3_column_text(s_, i);
  // Asked after the text call, which may convert the value and so change its length. Using the
  // length keeps embedded NUL bytes; an SQL NULL becomes "".
  int n = sqlite3_column_bytes(s_, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
}
int64_t Statement::integer(int i) const { return sqlite3_column_int64(s_, i); }
double Statement::real(int i) const { return sqlite3_column_double(s_, i); }
std::string Statement::blob(int i) const {
  const void* b = sqlite3_column_blob(s_, i);
  int n = sqlite3_column_bytes(s_, i);
  return b ? std::string(static_cast<const char*>(b), static_cast<size_t>(n)) : std::string();
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() {
  // With statements still alive, close_v2 defers the real close until the last one is finalized.
  if (db_) sqlite3_close_v2(db_);
}

Status Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e(msg ? msg : sqlite3_errmsg(db_));
    sqlite3_free(msg);
    return e;
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  // Compiles only the first statement in `sql`; the ignored tail pointer means later ones are
  // dropped silently.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK)
    return sqlite_error(db_);
  return Statement(s);
}

int64_t Db::changes() const { return sqlite3_changes64(db_); }
bool Db::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
Error Db::last_error() const { return sqlite_error(db_); }

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
  CV_TRY_STATUS(db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors; autocommit is then on again and a ROLLBACK
  // would fail.
  if (db_ && !db_->autocommit()) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Db* db = db_;
  // Disarms the destructor before COMMIT runs, so call this once. If COMMIT fails, an open
  // transaction ends when the connection closes.
  db_ = nullptr;
  return db->exec("COMMIT");
}

namespace {
// SQLite counts every allocation of every connection in process-wide statistics
// kept behind one mutex; with a connection per operation, concurrent requests
// queued on that lock more than on anything else. Nothing here reads the
// statistics. The setting is accepted only before SQLite initialises, hence here,
// ahead of the first connection of the process.
void configure_sqlite_once() {
  static const int initialised = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize();
  }();
  (void)initialised;  // a failed initialisation fails the open that follows
}
}  // namespace

Result<Db> open_database(const std::string& data_dir) {
  assert_off_worker("open_database");
  configure_sqlite_once();
  std::string path = data_dir + "/local.sqlite3";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
                           nullptr);
  // Takes ownership before the check, since a failed open usually still returns a handle that must
  // be closed.
  Db db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw);
  sqlite3_busy_timeout(raw, static_cast<int>(limits().sqlite_busy.count()));
  // SQLite keeps this setting per connection, so cascading deletes depend on repeating it at each
  // open.
  CV_TRY_STATUS(db.exec("PRAGMA foreign_keys=ON"));
  return db;
}

}  // namespace cv
