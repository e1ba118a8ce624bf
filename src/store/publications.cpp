/*
 * Keeps publications as an id plus a serialized rule, and answers whether a project holds a given
 * host port. Rules pass through serialize_rule on the way in and deserialize_rule on the way out,
 * so the two must stay compatible with rows already stored. The AppState overloads run the Db&
 * ones through with_db, while find_publication searches a list that is already loaded and does not
 * touch the store.
 */
#include "store/publications.h"

#include "store/jobs.h"

namespace cv {

Result<std::vector<StoredPublication>> list_publications(Db& db) {
  Statement st = CV_TRY(db.prepare("SELECT id,spec FROM publications ORDER BY rowid"));
  std::vector<StoredPublication> out;
  while (CV_TRY(st.step())) {
    Rule rule = CV_TRY(deserialize_rule(st.text(1)));
    out.emplace_back(st.text(0), std::move(rule));
  }
  return out;
}

Status store_publication(Db& db, const std::string& id, const Rule& rule) {
  // DO UPDATE changes the row in place and keeps its rowid, which list_publications sorts by;
  // INSERT OR REPLACE would delete the row and add it again under a new rowid.
  Statement st = CV_TRY(db.prepare(
      "INSERT INTO publications VALUES(?,?) ON CONFLICT(id) DO UPDATE SET spec=excluded.spec"));
  st.bind(1, id).bind(2, serialize_rule(rule));
  return st.run();
}

Result<bool> delete_publication(Db& db, const std::string& id) {
  Statement st = CV_TRY(db.prepare("DELETE FROM publications WHERE id=?"));
  st.bind(1, id);
  CV_TRY_STATUS(st.run());
  // Read straight after the DELETE, since another write on this connection would replace the
  // count.
  return db.changes() > 0;
}

Result<bool> project_port_exists(Db& db, const std::string& project, uint16_t port,
                                 const std::string& protocol) {
  Statement st = CV_TRY(
      db.prepare("SELECT EXISTS(SELECT 1 FROM ports WHERE project=? AND port=? AND proto=?)"));
  st.bind(1, project).bind(2, int64_t{port}).bind(3, protocol);
  // EXISTS yields one row holding 0 or 1, so the answer is the column's value, not the presence of
  // a row.
  if (!CV_TRY(st.step())) return false;
  return st.integer(0) != 0;
}

Task<Result<std::vector<StoredPublication>>> list_publications(const AppState& state) {
  co_return co_await with_db(state.fixed->data_dir, [](Db& db) { return list_publications(db); });
}

Task<Status> store_publication(const AppState& state, std::string id, Rule rule) {
  co_return co_await with_db(state.fixed->data_dir,
                             [&](Db& db) { return store_publication(db, id, rule); });
}

Task<Result<bool>> delete_publication(const AppState& state, std::string id) {
  co_return co_await with_db(state.fixed->data_dir, [&](Db& db) { return delete_publication(db, id); });
}

Task<Result<bool>> project_port_exists(const AppState& state, std::string project, uint16_t port,
                                       std::string protocol) {
  co_return co_await with_db(state.fixed->data_dir, [&](Db& db) {
    return project_port_exists(db, project, port, protocol);
  });
}

// The result points into `listed`, so it is valid only while that vector lives and is not
// modified; do not pass a temporary and keep the pointer.
const StoredPublication* find_publication(const std::vector<StoredPublication>& listed,
                                          std::string_view id) {
  for (const auto& p : listed)
    if (p.first == id) return &p;
  return nullptr;
}

}  // namespace cv
