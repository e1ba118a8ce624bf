/*
 * Stores proxy rules as rows of proxy_rules and rebuilds them on load. The overloads that take a
 * Db& hold the SQL; those that take an AppState hand the same functions to with_db, so both routes
 * behave alike. Loading checks column types and integer ranges before narrowing, because SQLite
 * column types do not by themselves keep out values of another kind.
 */
#include "store/proxy_rules.h"

#include <string>

#include "store/jobs.h"

namespace cv {
namespace {

Error column_error(const Statement& st, int i, const std::string& what) {
  return Error(what + " at index: " + std::to_string(i) + ", name: " + st.column_name(i));
}

// Fails instead of wrapping: with max 65535 a stored 65536 is an error, where a bare cast to
// uint16_t would give 0.
Result<int64_t> integer_in(const Statement& st, int i, int64_t max) {
  if (st.type(i) != SQLITE_INTEGER) return column_error(st, i, "Invalid column type");
  int64_t v = st.integer(i);
  if (v < 0 || v > max) return column_error(st, i, "Integer " + std::to_string(v) + " out of range");
  return v;
}

Result<std::string> text_in(const Statement& st, int i) {
  if (st.type(i) != SQLITE_TEXT) return column_error(st, i, "Invalid column type");
  return st.text(i);
}

}  // namespace

Result<std::vector<ProxyRule>> load_proxy_rules(Db& db) {
  Statement st = CV_TRY(db.prepare("SELECT slot,project,target,protocol FROM proxy_rules ORDER BY slot"));
  std::vector<ProxyRule> out;
  while (CV_TRY(st.step())) {
    ProxyRule rule;
    rule.slot = static_cast<uint8_t>(CV_TRY(integer_in(st, 0, 255)));
    // NULL leaves the optional project empty, the state insert_proxy_rule writes as NULL; calling
    // text_in on it would fail the whole load.
    if (!st.is_null(1)) rule.resource.project = CV_TRY(text_in(st, 1));
    rule.resource.target = static_cast<uint16_t>(CV_TRY(integer_in(st, 2, 65535)));
    rule.resource.protocol = CV_TRY(text_in(st, 3));
    out.push_back(std::move(rule));
  }
  return out;
}

Status insert_proxy_rule(Db& db, uint8_t slot, const Resource& resource) {
  // No columns are named, so the four binds must follow the table's order: slot, project, target,
  // protocol.
  Statement st = CV_TRY(db.prepare("INSERT INTO proxy_rules VALUES(?,?,?,?)"));
  st.bind(1, int64_t{slot});
  if (resource.project) st.bind(2, *resource.project); else st.bind_null(2);
  st.bind(3, int64_t{resource.target}).bind(4, resource.protocol);
  return st.run();
}

Status delete_proxy_rule(Db& db, uint8_t slot) {
  Statement st = CV_TRY(db.prepare("DELETE FROM proxy_rules WHERE slot=?"));
  st.bind(1, int64_t{slot});
  return st.run();
}

Task<Result<std::vector<ProxyRule>>> load_proxy_rules(const AppState& state) {
  co_return co_await with_db(state.fixed->data_dir, [](Db& db) { return load_proxy_rules(db); });
}

Task<Status> insert_proxy_rule(const AppState& state, uint8_t slot, Resource resource) {
  // Capturing by reference works because slot and resource are parameters held in the coroutine's
  // frame until the co_await completes.
  co_return co_await with_db(state.fixed->data_dir,
                             [&](Db& db) { return insert_proxy_rule(db, slot, resource); });
}

Task<Status> delete_proxy_rule(const AppState& state, uint8_t slot) {
  co_return co_await with_db(state.fixed->data_dir,
                             [&](Db& db) { return delete_proxy_rule(db, slot); });
}

}  // namespace cv
