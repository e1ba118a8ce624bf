/*
 * Holds the SQL for projects, their ports and their backups, and turns rows into checked values or
 * JSON views. Functions that take a Db& run on the caller's connection and can join its
 * transaction; the Task functions each run one with_db job on a connection of their own, with no
 * explicit transaction. A project row starts as 'creating' and record_deployment later moves it to
 * 'running' or 'error'. A backup row starts with a NULL size and counts as finished once a size is
 * stored. Ports are handed out by listing the numbers in the project range that no row holds.
 */
#include "store/projects.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "api_error.h"
#include "common/os/descriptors.h"
#include "store/jobs.h"

namespace cv {
namespace {

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Must be called while the row is current, since it reads the type again. A NULL in column 5
// called memory gives "Invalid column type Null at index: 5, name: memory".
Error column_type_error(const Statement& st, int i) {
  return Error("Invalid column type " + std::string(type_name(st.type(i))) + " at index: " +
               std::to_string(i) + ", name: " + st.column_name(i));
}

Result<std::string> text_column(const Statement& st, int i) {
  // The type is tested before the value is read because SQLite converts on request: an integer 7
  // would come back as the text "7" without an error.
  if (st.type(i) != SQLITE_TEXT) return column_type_error(st, i);
  return st.text(i);
}

Result<int64_t> integer_column(const Statement& st, int i) {
  if (st.type(i) != SQLITE_INTEGER) return column_type_error(st, i);
  return st.integer(i);
}

Result<uint16_t> u16_column(const Statement& st, int i) {
  int64_t v = CV_TRY(integer_column(st, i));
  // The range test comes before the cast, which would turn 65536 into port 0.
  if (v < 0 || v > 65535)
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<uint16_t>(v);
}

// Narrows a 64-bit total to 32 bits; 4294967296 is refused where a plain cast would give 0. The
// index serves only the error text.
Result<uint32_t> u32_sum(int64_t v, int i) {
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<uint32_t>(v);
}

// Binds one socket of `type` to 127.0.0.1:port and, for TCP, listens on it. No
// SO_REUSEADDR or SO_REUSEPORT: a port that another program holds must fail here.
bool can_bind(int type, uint16_t port) {
  // A plain descriptor without an owner, so the code below must reach the close without returning
  // early.
  int fd = os::open_socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Views keep their keys in byte order, "ports" included.
Json with_sorted_keys(Json& view) {
  // The keys are copied out first because the second loop moves the values out of the view, which
  // is left hollow. Byte order puts "Z" before "a".
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& key : keys) sorted[key] = std::move(view[key]);
  return sorted;
}

}  // namespace

// Adds up memory and storage over the projects of all users, with 2 added to the storage of each
// row: projects of 10 and 20 count as 12 + 22 = 34. SUM over an empty table is NULL, which
// COALESCE turns into 0 so that the integer check passes.
Result<ProjectBudget> sum_project_budget(Db& db) {
  Statement st = CV_TRY(db.prepare(
      "SELECT COALESCE(SUM(memory),0),COALESCE(SUM(storage+2),0) FROM projects"));
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  ProjectBudget budget;
  budget.memory = CV_TRY(u32_sum(CV_TRY(integer_column(st, 0)), 0));
  budget.storage = CV_TRY(u32_sum(CV_TRY(integer_column(st, 1)), 1));
  return budget;
}

// True only for a backup that belongs to this project and has its size recorded. Another project's
// backup id, or one still pending, gives false rather than an error.
Result<bool> backup_exists(Db& db, const std::string& backup_id, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM backups WHERE id=? AND project=? AND size IS NOT NULL)"));
  st.bind(1, backup_id).bind(2, project_id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return CV_TRY(integer_column(st, 0)) != 0;
}

Result<int64_t> project_storage_gb(Db& db, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare("SELECT storage FROM projects WHERE id=?"));
  st.bind(1, project_id);
  // An unknown project is an error here, so it cannot be mistaken for one with zero storage.
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return integer_column(st, 0);
}

// SUM skips NULL sizes, so pending backups add nothing. An unknown project gives 0, not an error.
Result<int64_t> project_backup_bytes(Db& db, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare("SELECT COALESCE(SUM(size),0) FROM backups WHERE project=?"));
  st.bind(1, project_id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return integer_column(st, 0);
}

// Reads the ports held in the table, then returns the complement: the numbers of the project range
// that no row holds. One stored port outside 0 to 65535 fails the whole call.
Result<std::vector<uint16_t>> used_ports(Db& db) {
  Statement st = CV_TRY(db.prepare("SELECT port FROM ports"));
  std::set<uint16_t> taken;
  while (CV_TRY(st.step())) taken.insert(CV_TRY(u16_column(st, 0)));
  return collect_free_ports(taken);
}

std::vector<uint16_t> collect_free_ports(const std::set<uint16_t>& taken) {
  std::vector<uint16_t> free;
  // The end is exclusive and the result ascending. The counter is wider than a port, so an end of
  // 65536 would still stop the loop instead of wrapping round.
  for (uint32_t p = kProjectPortFirst; p < kProjectPortEnd; ++p)
    if (!taken.count(static_cast<uint16_t>(p))) free.push_back(static_cast<uint16_t>(p));
  return free;
}

// Both protocols must bind on the loopback address, so a port held for UDP alone counts as taken.
// The probe sockets are closed again and reserve nothing: the answer holds only for the moment of
// the call.
bool port_is_free(uint16_t port) {
  return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

// Reads by position, so the SELECT in list_visible_projects must keep the order id, name, preset,
// status, error, memory, storage. One NULL or wrongly typed column fails the row instead of giving
// a partial view.
Result<Json> project_row_json(const Statement& st) {
  Json view = Json::object();
  std::string id = CV_TRY(text_column(st, 0));
  std::string name = CV_TRY(text_column(st, 1));
  std::string preset = CV_TRY(text_column(st, 2));
  std::string status = CV_TRY(text_column(st, 3));
  std::string error = CV_TRY(text_column(st, 4));
  int64_t memory = CV_TRY(integer_column(st, 5));
  int64_t storage = CV_TRY(integer_column(st, 6));
  // Set in alphabetical order, the order in which views keep their keys.
  view["error"] = error;
  view["id"] = id;
  view["memory"] = memory;
  view["name"] = name;
  view["preset"] = preset;
  view["status"] = status;
  view["storage"] = storage;
  return view;
}

// Expects the columns internal, port, proto, http in this order. The http flag is stored as an
// integer, and a value other than 0 reads as true.
Result<Json> port_row_json(const Statement& st) {
  uint16_t internal = CV_TRY(u16_column(st, 0));
  uint16_t port = CV_TRY(u16_column(st, 1));
  std::string proto = CV_TRY(text_column(st, 2));
  int64_t http = CV_TRY(integer_column(st, 3));
  Json view = Json::object();
  view["http"] = http != 0;
  view["internal"] = internal;
  view["port"] = port;
  view["proto"] = proto;
  return view;
}

// Expects id, created, size. A pending backup has a NULL size and would fail the integer check, so
// the query has to leave such rows out.
Result<Json> backup_row_json(const Statement& st) {
  std::string id = CV_TRY(text_column(st, 0));
  int64_t created = CV_TRY(integer_column(st, 1));
  int64_t size = CV_TRY(integer_column(st, 2));
  Json view = Json::object();
  view["created"] = created;
  view["id"] = id;
  view["size"] = size;
  return view;
}

// Expects id, then project, and fails when either is not text.
Result<std::pair<std::string, std::string>> pending_backup_row(const Statement& st) {
  std::string id = CV_TRY(text_column(st, 0));
  std::string project = CV_TRY(text_column(st, 1));
  return std::make_pair(std::move(id), std::move(project));
}

// Expects port, then proto, the order transport_ports selects them in.
Result<std::pair<uint16_t, std::string>> transport_port_row(const Statement& st) {
  uint16_t port = CV_TRY(u16_column(st, 0));
  std::string proto = CV_TRY(text_column(st, 1));
  return std::make_pair(port, std::move(proto));
}

// The query itself decides on access: a row matches when it belongs to the user, or for every
// project when the third parameter is 1 for an owner. A project that does not exist and one of
// another user both end as not found, so the caller cannot tell them apart.
Task<Result<std::string>> find_project_root(std::string data_dir, SessionUser user,
                                            std::string project_id) {
  auto root = co_await with_db(std::move(data_dir), [&](Db& db) -> Result<std::optional<std::string>> {
    Statement st = CV_TRY(db.prepare("SELECT root FROM projects WHERE id=? AND (user=? OR ?)"));
    st.bind(1, project_id).bind(2, user.id).bind(3, int64_t{user.owner ? 1 : 0});
    if (!CV_TRY(st.step())) return std::optional<std::string>{};
    return std::optional<std::string>(CV_TRY(text_column(st, 0)));
  });
  // Store failures become bad requests with their message. A project stored without a root ends
  // here too, as its NULL fails the text check.
  if (!root) co_return Error(err_bad_request(root.error().message()));
  if (!*root) co_return Error(err_not_found());
  co_return std::move(**root);
}

// Reads the visible projects first, highest rowid first, then runs one ports query for each. An
// owner sees the projects of all users, others only their own.
Task<Result<Json>> list_visible_projects(std::string data_dir, SessionUser user) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<Json> {
    Statement projects = CV_TRY(db.prepare(
        "SELECT id,name,preset,status,error,memory,storage FROM projects WHERE user=? OR ? "
        "ORDER BY rowid DESC"));
    projects.bind(1, user.id).bind(2, int64_t{user.owner ? 1 : 0});
    Json list = Json::array();
    while (CV_TRY(projects.step())) list.push_back(CV_TRY(project_row_json(projects)));
    for (Json& view : list) {
      // HTTP ports come first, then ascending numbers: port 9000 with http 1 is listed before port
      // 8000 with http 0.
      Statement ports = CV_TRY(db.prepare(
          "SELECT internal,port,proto,http FROM ports WHERE project=? ORDER BY http DESC,port"));
      ports.bind(1, view["id"].get<std::string>());
      // A project without ports gets an empty array, so the key is present in each view.
      Json rows = Json::array();
      while (CV_TRY(ports.step())) rows.push_back(CV_TRY(port_row_json(ports)));
      view["ports"] = std::move(rows);
      // "ports" was added last; sorting moves it between "name" and "preset".
      view = with_sorted_keys(view);
    }
    return list;
  });
}

// Goes by the table alone; whether another program holds a port is what port_is_free tests.
Task<Result<std::vector<uint16_t>>> load_free_ports(std::string data_dir) {
  co_return co_await with_db(std::move(data_dir), [](Db& db) { return used_ports(db); });
}

// Writes the project row and then one row per port, and stops at the first failure. It opens no
// transaction, so the caller must hold one, or a failed port would leave the project behind with
// only some of its ports.
Status insert_project(Db& db, const ProjectRecord& project, const std::optional<std::string>& root,
                      const std::vector<ProjectPort>& ports) {
  Statement insert = CV_TRY(db.prepare(
      "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
      "VALUES(?,?,?,?,?,?,?,?, 'creating')"));
  insert.bind(1, project.id).bind(2, project.user).bind(3, project.name).bind(4, project.preset);
  // Bound as a blob because load_sealed_plan refuses a spec of another storage class.
  insert.bind_blob(5, project.spec);
  if (root) insert.bind(6, *root);
  else insert.bind_null(6);
  insert.bind(7, int64_t{project.memory}).bind(8, int64_t{project.storage});
  CV_TRY_STATUS(insert.run());
  for (const ProjectPort& port : ports) {
    // There is no column list, so the five values must follow the table's own column order: port,
    // project, internal, proto, http.
    Statement row = CV_TRY(db.prepare("INSERT INTO ports VALUES(?,?,?,?,?)"));
    row.bind(1, int64_t{port.port}).bind(2, port.project).bind(3, int64_t{port.internal});
    row.bind(4, port.proto).bind(5, int64_t{port.http ? 1 : 0});
    CV_TRY_STATUS(row.run());
  }
  return {};
}

// Returns the spec bytes as insert_project stored them, without interpreting them. An unknown
// project is an error, not an empty plan.
Task<Result<std::string>> load_sealed_plan(std::string data_dir, std::string project_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<std::string> {
    Statement st = CV_TRY(db.prepare("SELECT spec FROM projects WHERE id=?"));
    st.bind(1, project_id);
    if (!CV_TRY(st.step())) return Error("Query returned no rows");
    if (st.type(0) != SQLITE_BLOB)
      return Error("Invalid column type at index: 0, name: " + st.column_name(0));
    return st.blob(0);
  });
}

// No failure text means success: the status becomes 'running' and an earlier error is cleared.
// Otherwise the text is stored with status 'error'. An id that matches no row still returns
// success, as an UPDATE of zero rows is no SQLite error.
Task<Status> record_deployment(std::string data_dir, std::string project_id,
                               std::optional<std::string> failure) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    if (!failure) {
      Statement st = CV_TRY(db.prepare("UPDATE projects SET status='running',error='' WHERE id=?"));
      st.bind(1, project_id);
      return st.run();
    }
    Statement st = CV_TRY(db.prepare("UPDATE projects SET status='error',error=? WHERE id=?"));
    st.bind(1, *failure).bind(2, project_id);
    return st.run();
  });
}

// Clears the error text whatever the new status is, so a failure with a message has to go through
// record_deployment. The status is stored as given, without a check against known values.
Task<Status> set_project_status(std::string data_dir, std::string project_id,
                                std::string status) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("UPDATE projects SET status=?,error='' WHERE id=?"));
    st.bind(1, status).bind(2, project_id);
    return st.run();
  });
}

// Deleting an id that is not there succeeds. The statement names only the project row; effects on
// other tables come from the schema's foreign keys, which open_database switches on.
Task<Status> delete_project_row(std::string data_dir, std::string project_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("DELETE FROM projects WHERE id=?"));
    st.bind(1, project_id);
    return st.run();
  });
}

// insert_project sets 'creating' and a recorded outcome replaces it, so these are the projects
// whose deployment has not been concluded.
Task<Result<std::vector<std::string>>> creating_project_ids(std::string data_dir) {
  co_return co_await with_db(std::move(data_dir), [](Db& db) -> Result<std::vector<std::string>> {
    Statement st = CV_TRY(db.prepare("SELECT id FROM projects WHERE status='creating'"));
    std::vector<std::string> ids;
    while (CV_TRY(st.step())) ids.push_back(st.text(0));
    return ids;
  });
}

Task<Result<Json>> list_finished_backups(std::string data_dir, std::string project_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<Json> {
    // The size filter keeps pending rows away from backup_row_json, where one NULL would fail the
    // whole list.
    Statement st = CV_TRY(db.prepare(
        "SELECT id,created,size FROM backups WHERE project=? AND size IS NOT NULL "
        "ORDER BY created DESC"));
    st.bind(1, project_id);
    Json views = Json::array();
    while (CV_TRY(st.step())) views.push_back(CV_TRY(backup_row_json(st)));
    return views;
  });
}

// The same test as backup_exists, for callers that hold no connection.
Task<Result<bool>> finished_backup_exists(std::string data_dir, std::string backup_id,
                                          std::string project_id) {
  co_return co_await with_db(std::move(data_dir),
                             [&](Db& db) { return backup_exists(db, backup_id, project_id); });
}

Task<Result<BackupAllowance>> read_backup_allowance(std::string data_dir, std::string project_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<BackupAllowance> {
    BackupAllowance allowance;
    // Read first, so that an unknown project fails here; the sum below would report 0 bytes for
    // it. The two figures differ in unit, gigabytes and bytes, and need converting before they are
    // compared.
    allowance.storage_gb = CV_TRY(project_storage_gb(db, project_id));
    allowance.used_bytes = CV_TRY(project_backup_bytes(db, project_id));
    return allowance;
  });
}

// The NULL size marks the backup as pending: unfinished_backups finds it, while backup_exists and
// list_finished_backups pass over it until record_backup_size stores a size.
Task<Status> insert_pending_backup(std::string data_dir, std::string backup_id,
                                   std::string project_id, int64_t created) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("INSERT INTO backups VALUES(?,?,?,NULL)"));
    st.bind(1, backup_id).bind(2, project_id).bind(3, created);
    return st.run();
  });
}

Task<Status> record_backup_size(std::string data_dir, std::string backup_id,
                                std::optional<int64_t> size) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("UPDATE backups SET size=? WHERE id=?"));
    // Without a size the row gets NULL and is pending again, even if it was finished before.
    if (size) st.bind(1, *size);
    else st.bind_null(1);
    st.bind(2, backup_id);
    return st.run();
  });
}

Task<Status> delete_backup_row(std::string data_dir, std::string backup_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Status {
    Statement st = CV_TRY(db.prepare("DELETE FROM backups WHERE id=?"));
    st.bind(1, backup_id);
    return st.run();
  });
}

// Includes pending backups, unlike list_finished_backups, and promises no order.
Task<Result<std::vector<std::string>>> list_backup_ids(std::string data_dir,
                                                       std::string project_id) {
  co_return co_await with_db(std::move(data_dir), [&](Db& db) -> Result<std::vector<std::string>> {
    Statement st = CV_TRY(db.prepare("SELECT id FROM backups WHERE project=?"));
    st.bind(1, project_id);
    std::vector<std::string> ids;
    while (CV_TRY(st.step())) ids.push_back(st.text(0));
    return ids;
  });
}

// Covers all projects, as pairs of backup id and project id. These are the rows whose size was
// never recorded or was set back to NULL.
Task<Result<std::vector<std::pair<std::string, std::string>>>> unfinished_backups(
    std::string data_dir) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  co_return co_await with_db(std::move(data_dir), [](Db& db) -> Result<Rows> {
    Statement st = CV_TRY(db.prepare("SELECT id,project FROM backups WHERE size IS NULL"));
    Rows rows;
    while (CV_TRY(st.step())) rows.emplace_back(st.text(0), st.text(1));
    return rows;
  });
}

// The parameter switches the filter off: with all false it is 0 and only UDP rows match, with all
// true it is 1 and the condition holds for every row. Given 7000/tcp and 7001/udp, false returns
// only 7001 and true returns both.
Result<std::vector<std::pair<uint16_t, std::string>>> transport_ports(Db& db, bool all) {
  Statement st = CV_TRY(db.prepare("SELECT port,proto FROM ports WHERE proto='udp' OR ?"));
  st.bind(1, int64_t{all ? 1 : 0});
  std::vector<std::pair<uint16_t, std::string>> rows;
  while (CV_TRY(st.step())) rows.push_back(CV_TRY(transport_port_row(st)));
  return rows;
}

}  // namespace cv
