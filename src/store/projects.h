// The project tables: projects, their host loopback ports and their backups. Their
// status values, the access rule for one project, the memory and storage budget,
// backup accounting, the readers that turn rows into the dashboard's JSON views, the
// host port pool, and every statement the service runs on these tables.
//
// The Db& operations run on the connection they are given (so they can join its
// transaction); the awaitable ones are one store job each (see store/jobs.h). Store
// failures pass on unchanged with SQLite's message. Read-then-write sequences over
// these tables are made safe by ServiceLocks::change_lock, which the callers hold, not
// by the store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "auth/session_user.h"
#include "store/database.h"

namespace cv {

// ProjectStatus: the text of projects.status. Every status change also writes
// projects.error: "" with running and stopped, the failure text with error.
inline constexpr const char* kStatusCreating = "creating";  // stored, first deployment pending
inline constexpr const char* kStatusRunning = "running";    // deployed, started or restarted
inline constexpr const char* kStatusStopped = "stopped";    // stopped through the dashboard
inline constexpr const char* kStatusError = "error";        // last deployment failed

// The only template that can be created.
inline constexpr const char* kStaticSiteKey = "static-site";

// Host loopback ports given to projects: [kProjectPortFirst, kProjectPortEnd).
inline constexpr uint16_t kProjectPortFirst = 32000;
inline constexpr uint16_t kProjectPortEnd = 33000;

// One row of `projects`. `spec` is the sealed plan and never leaves the service.
struct ProjectRecord {
  std::string id;       // version-4 UUID, lower-case, hyphenated
  std::string user;     // id of the creating user
  std::string name;     // trimmed display name
  std::string preset;   // catalog key of the template
  std::string spec;     // sealed ProjectSpec (see projects/vault.h)
  std::string root;     // the plan's "volumePath"
  uint32_t memory = 0;  // MiB
  uint32_t storage = 0; // GiB, 1..500
  std::string status;   // a kStatus* value
  std::string error;    // last deployment failure, "" when none
};

// One row of `ports`. Host ports are unique across projects; at most one row of a
// project has http set; rows vanish with their project (cascade).
struct ProjectPort {
  uint16_t port = 0;      // host loopback port in the pool
  std::string project;
  uint16_t internal = 0;  // container port
  std::string proto;      // "tcp" or "udp"
  bool http = false;      // the template's HTTP port
};

// One row of `backups`. A null size marks an unfinished backup, which the listing,
// backup_exists and the accounting do not see.
struct BackupRecord {
  std::string id;
  std::string project;
  int64_t created = 0;  // Unix seconds
  std::optional<int64_t> size;
};

// Memory (MiB) and storage (GiB) reserved by every stored project, whatever its
// status; each project counts with its storage plus 2 GiB.
struct ProjectBudget {
  uint32_t memory = 0;
  uint32_t storage = 0;
};
// A sum beyond 32 bits is a store error.
Result<ProjectBudget> sum_project_budget(Db& db);

// True only for a finished backup `backup_id` of the project `project_id`.
Result<bool> backup_exists(Db& db, const std::string& backup_id, const std::string& project_id);
// The project's storage allowance; a missing row is a store error.
Result<int64_t> project_storage_gb(Db& db, const std::string& project_id);
// Bytes held by the project's finished backups.
Result<int64_t> project_backup_bytes(Db& db, const std::string& project_id);

// The pool ports that no stored port row holds, ascending.
Result<std::vector<uint16_t>> used_ports(Db& db);
// Every pool port not in `taken`, ascending.
std::vector<uint16_t> collect_free_ports(const std::set<uint16_t>& taken);
// True when nothing else holds 127.0.0.1:<port>: a TCP listener and then (after it
// is closed) a UDP socket can both be bound there, without address reuse. Never
// fails; any bind failure is false.
bool port_is_free(uint16_t port);

// The access rule for one project, as a store job: the project's root when `user`
// is the owner or created it. Otherwise, and for an id no project has, 404
// kNotFoundMessage (a member never learns that another member's project exists);
// any other store failure is 400 with its text. Errors carry their HTTP status (see
// api_error_from).
Task<Result<std::string>> find_project_root(std::string data_dir, SessionUser user,
                                            std::string project_id);

// Row readers. Each reads the current row of `st` by column position and fails with
// a store error when a column holds another type.
// Columns id, name, preset, status, error, memory, storage -> the project view
// {"error","id","memory","name","preset","status","storage"}.
Result<Json> project_row_json(const Statement& st);
// Columns internal, port, proto, http -> {"http","internal","port","proto"}.
Result<Json> port_row_json(const Statement& st);
// Columns id, created, size -> {"created","id","size"}.
Result<Json> backup_row_json(const Statement& st);
// Columns id, project of an unfinished backup -> (backup id, project id).
Result<std::pair<std::string, std::string>> pending_backup_row(const Statement& st);
// Columns port, proto -> (host port, protocol), for the port transport.
Result<std::pair<uint16_t, std::string>> transport_port_row(const Statement& st);

// Store jobs over the project tables, for the handlers and tasks (see store/jobs.h).

// The projects `user` may see (all for the owner), newest first, each view with its
// "ports" (the HTTP port first, then by port) and its keys in byte order.
Task<Result<Json>> list_visible_projects(std::string data_dir, SessionUser user);

// The pool ports no stored port row holds, ascending.
Task<Result<std::vector<uint16_t>>> load_free_ports(std::string data_dir);

// A new project row (status "creating", no error; `root` NULL when absent, the
// record's root is not used) and its port rows, on the caller's connection (inside
// its transaction).
Status insert_project(Db& db, const ProjectRecord& project, const std::optional<std::string>& root,
                      const std::vector<ProjectPort>& ports);

// The project's sealed plan; a missing row is a store error.
Task<Result<std::string>> load_sealed_plan(std::string data_dir, std::string project_id);
// The outcome of a deployment: "running" without error, or "error" with `failure`.
Task<Status> record_deployment(std::string data_dir, std::string project_id,
                               std::optional<std::string> failure);
// A status change by the dashboard (stop, start, restart): `status`, error cleared.
Task<Status> set_project_status(std::string data_dir, std::string project_id,
                                std::string status);
// Deletes the project's row; its port rows go with it (cascade).
Task<Status> delete_project_row(std::string data_dir, std::string project_id);
// Ids of the projects still "creating".
Task<Result<std::vector<std::string>>> creating_project_ids(std::string data_dir);

// Views of the project's finished backups, newest first.
Task<Result<Json>> list_finished_backups(std::string data_dir, std::string project_id);
// backup_exists as a store job.
Task<Result<bool>> finished_backup_exists(std::string data_dir, std::string backup_id,
                                          std::string project_id);
// The project's storage allowance (GiB) and the bytes its finished backups hold.
struct BackupAllowance {
  int64_t storage_gb = 0;
  int64_t used_bytes = 0;
};
Task<Result<BackupAllowance>> read_backup_allowance(std::string data_dir, std::string project_id);
// A backup row without a size (unfinished), created at `created` (Unix seconds).
Task<Status> insert_pending_backup(std::string data_dir, std::string backup_id,
                                   std::string project_id, int64_t created);
// The size the agent reported (nullopt stores NULL: the backup stays unfinished).
Task<Status> record_backup_size(std::string data_dir, std::string backup_id,
                                std::optional<int64_t> size);
// Deletes one backup row.
Task<Status> delete_backup_row(std::string data_dir, std::string backup_id);
// Ids of all the project's backups, unfinished ones included.
Task<Result<std::vector<std::string>>> list_backup_ids(std::string data_dir,
                                                       std::string project_id);
// (backup id, project id) of every unfinished backup.
Task<Result<std::vector<std::pair<std::string, std::string>>>> unfinished_backups(
    std::string data_dir);

// The port rows the port transport serves: UDP rows only, or every row with `all`,
// as (host port, protocol) in store order.
Result<std::vector<std::pair<uint16_t, std::string>>> transport_ports(Db& db, bool all);

}  // namespace cv
