/*
 * Store queries and row readers for projects, ports and backups, together with the probe for free
 * host ports. Most functions work on a connection or a stepped statement that the caller supplies;
 * find_project_root opens its own and attaches HTTP statuses to its errors. Columns are read
 * through type-checked helpers, so an unexpected NULL or type becomes an error and not a converted
 * value.
 */
#include "projects/store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "api_error.h"
#include "common/os/descriptors.h"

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

Error column_type_error(const Statement& st, int i) {
  return Error("Invalid column type " + std::string(type_name(st.type(i))) + " at index: " +
               std::to_string(i) + ", name: " + st.column_name(i));
}

// The type is checked first because SQLite would otherwise convert silently, for example NULL to
// empty or a number to its digits.
Result<std::string> text_column(const Statement& st, int i) {
  if (st.type(i) != SQLITE_TEXT) return column_type_error(st, i);
  return st.text(i);
}

Result<int64_t> integer_column(const Statement& st, int i) {
  if (st.type(i) != SQLITE_INTEGER) return column_type_error(st, i);
  return st.integer(i);
}

// Checked before narrowing: 65536 would otherwise become 0.
Result<uint16_t> u16_column(const Statement& st, int i) {
  int64_t v = CV_TRY(integer_column(st, i));
  if (v < 0 || v > 65535)
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<uint16_t>(v);
}

// `i` serves only the error text, which names the column the sum came from.
Result<uint32_t> u32_sum(int64_t v, int i) {
  if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return Error("Integer " + std::to_string(v) + " out of range at index " + std::to_string(i));
  return static_cast<uint32_t>(v);
}

// Binds one socket of `type` to 127.0.0.1:port and, for TCP, listens on it. No
// SO_REUSEADDR or SO_REUSEPORT: a port that another program holds must fail here.
bool can_bind(int type, uint16_t port) {
  int fd = os::open_socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // A datagram socket is complete once bound, but a TCP port also has to accept listen.
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// Each project counts its storage plus 2, so projects of 10 and 20 sum to 34. SUM over no rows is
// NULL, which COALESCE turns into 0 so that an empty table still passes the integer check.
Result<ProjectBudget> sum_project_budget(Db& db) {
  Statement st = CV_TRY(db.prepare(
      "SELECT COALESCE(SUM(memory),0),COALESCE(SUM(storage+2),0) FROM projects"));
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  ProjectBudget budget;
  budget.memory = CV_TRY(u32_sum(CV_TRY(integer_column(st, 0)), 0));
  budget.storage = CV_TRY(u32_sum(CV_TRY(integer_column(st, 1)), 1));
  return budget;
}

// A backup without a size is unfinished and counts as absent, as does one that belongs to another
// project.
Result<bool> backup_exists(Db& db, const std::string& backup_id, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare(
      "SELECT EXISTS(SELECT 1 FROM backups WHERE id=? AND project=? AND size IS NOT NULL)"));
  st.bind(1, backup_id).bind(2, project_id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return CV_TRY(integer_column(st, 0)) != 0;
}

// An unknown project is an error here, not zero, because the query then yields no row.
Result<int64_t> project_storage_gb(Db& db, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare("SELECT storage FROM projects WHERE id=?"));
  st.bind(1, project_id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return integer_column(st, 0);
}

// SUM skips NULL sizes, so unfinished backups add nothing; a project without backups gives 0.
Result<int64_t> project_backup_bytes(Db& db, const std::string& project_id) {
  Statement st = CV_TRY(db.prepare("SELECT COALESCE(SUM(size),0) FROM backups WHERE project=?"));
  st.bind(1, project_id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  return integer_column(st, 0);
}

// Returns the ports that are not in the table: the stored ones are gathered into a set and
// collect_free_ports gives the rest of the project range. One out-of-range row fails the whole
// call.
Result<std::vector<uint16_t>> used_ports(Db& db) {
  Statement st = CV_TRY(db.prepare("SELECT port FROM ports"));
  std::set<uint16_t> taken;
  while (CV_TRY(st.step())) taken.insert(CV_TRY(u16_column(st, 0)));
  return collect_free_ports(taken);
}

// Ascending, with kProjectPortEnd itself left out. This looks at the given set alone; whether
// another program holds a port is left to port_is_free.
std::vector<uint16_t> collect_free_ports(const std::set<uint16_t>& taken) {
  std::vector<uint16_t> free;
  for (uint32_t p = kProjectPortFirst; p < kProjectPortEnd; ++p)
    if (!taken.count(static_cast<uint16_t>(p))) free.push_back(static_cast<uint16_t>(p));
  return free;
}

// Both protocols must be free, since a candidate is chosen without regard to the protocol it will
// serve.
bool port_is_free(uint16_t port) {
  return can_bind(SOCK_STREAM, port) && can_bind(SOCK_DGRAM, port);
}

Result<std::string> find_project_root(const std::string& data_dir, const SessionUser& user,
                                      const std::string& project_id) {
  auto db = open_database(data_dir);
  if (!db) return Error(err_bad_request(db.error().message()));
  // The third value is 1 for the owner, which makes the condition true for any project. Another
  // user's project and a missing one both yield no row, so they get the same 404.
  auto st = db->prepare("SELECT root FROM projects WHERE id=? AND (user=? OR ?)");
  if (!st) return Error(err_bad_request(st.error().message()));
  st->bind(1, project_id).bind(2, user.id).bind(3, int64_t{user.owner ? 1 : 0});
  auto row = st->step();
  if (!row) return Error(err_bad_request(row.error().message()));
  if (!*row) return Error(err_not_found());
  auto root = text_column(*st, 0);
  if (!root) return Error(err_bad_request(root.error().message()));
  return std::move(*root);
}

// Columns are read by position, so the SELECT must give id, name, preset, status, error, memory,
// storage in that order.
Result<Json> project_row_json(const Statement& st) {
  Json view = Json::object();
  std::string id = CV_TRY(text_column(st, 0));
  std::string name = CV_TRY(text_column(st, 1));
  std::string preset = CV_TRY(text_column(st, 2));
  std::string status = CV_TRY(text_column(st, 3));
  std::string error = CV_TRY(text_column(st, 4));
  int64_t memory = CV_TRY(integer_column(st, 5));
  int64_t storage = CV_TRY(integer_column(st, 6));
  view["error"] = error;
  view["id"] = id;
  view["memory"] = memory;
  view["name"] = name;
  view["preset"] = preset;
  view["status"] = status;
  view["storage"] = storage;
  return view;
}

// Expects internal port, host port, protocol and HTTP flag in that order; swapping the first two
// would pass every check.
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

// A NULL size fails the read, so the query has to leave out unfinished backups.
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

Result<std::pair<std::string, std::string>> pending_backup_row(const Statement& st) {
  std::string id = CV_TRY(text_column(st, 0));
  std::string project = CV_TRY(text_column(st, 1));
  return std::make_pair(std::move(id), std::move(project));
}

Result<std::pair<uint16_t, std::string>> transport_port_row(const Statement& st) {
  uint16_t port = CV_TRY(u16_column(st, 0));
  std::string proto = CV_TRY(text_column(st, 1));
  return std::make_pair(port, std::move(proto));
}

}  // namespace cv
