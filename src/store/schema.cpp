/*
 * Defines the tables of the store as one SQL batch and applies it through init_database. IF NOT
 * EXISTS skips a table that is already there, so editing a column here has no effect on existing
 * stores. Column order matters too, because the inserts into settings, publications and
 * proxy_rules bind values by position. The partial index one_owner allows at most one user with
 * the role 'owner' and leaves members unlimited. The closing purge counts a row as expired from
 * the very second in `expires`: a value of 1000 is deleted at time 1000.
 */
#include "store/database.h"

namespace cv {

// No schema version and no migrations: every start applies the same batch, which
// changes nothing in an existing store except the purge of expired sessions and
// invitations.
const char* const kSchemaSql =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS users("
    "id TEXT PRIMARY KEY,"
    "name TEXT UNIQUE COLLATE NOCASE NOT NULL,"
    "hash TEXT NOT NULL,"
    "role TEXT NOT NULL CHECK(role IN ('owner','member')));"
    "CREATE UNIQUE INDEX IF NOT EXISTS one_owner ON users(role) WHERE role='owner';"
    "CREATE TABLE IF NOT EXISTS sessions("
    "hash TEXT PRIMARY KEY,"
    "user TEXT NOT NULL REFERENCES users ON DELETE CASCADE,"
    "expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS invites("
    "hash TEXT PRIMARY KEY,"
    "expires INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS settings("
    "key TEXT PRIMARY KEY,"
    "value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS projects("
    "id TEXT PRIMARY KEY,"
    "user TEXT NOT NULL REFERENCES users,"
    "name TEXT NOT NULL,"
    "preset TEXT NOT NULL,"
    "spec BLOB NOT NULL,"
    "root TEXT NOT NULL,"
    "memory INTEGER NOT NULL,"
    "storage INTEGER NOT NULL,"
    "status TEXT NOT NULL,"
    "error TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS ports("
    "port INTEGER PRIMARY KEY,"
    "project TEXT NOT NULL REFERENCES projects ON DELETE CASCADE,"
    "internal INTEGER NOT NULL,"
    "proto TEXT NOT NULL,"
    "http INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS backups("
    "id TEXT PRIMARY KEY,"
    "project TEXT NOT NULL REFERENCES projects ON DELETE CASCADE,"
    "created INTEGER NOT NULL,"
    "size INTEGER);"
    "CREATE TABLE IF NOT EXISTS proxy_rules("
    "slot INTEGER PRIMARY KEY,"
    "project TEXT REFERENCES projects ON DELETE CASCADE,"
    "target INTEGER NOT NULL,"
    "protocol TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS publications("
    "id TEXT PRIMARY KEY,"
    "spec TEXT NOT NULL);"
    "DELETE FROM sessions WHERE expires<=unixepoch();"
    "DELETE FROM invites WHERE expires<=unixepoch();";

// Run the batch outside a transaction, because SQLite cannot switch to WAL inside one. Repeating
// it after a partial failure is fine, as tables already created are skipped.
Status init_database(const std::string& data_dir) {
  Db db = CV_TRY(open_database(data_dir));
  return db.exec(kSchemaSql);
}

}  // namespace cv
