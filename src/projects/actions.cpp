#include "projects/actions.h"

#include <ctime>
#include <limits>
#include <memory>

#include "api_error.h"
#include "common/crypto.h"
#include "common/limits.h"
#include "projects/actions_delete.h"
#include "projects/deploy.h"
#include "runtime/agent_client.h"
#include "store/projects.h"

namespace cv {
namespace {

const Json kOk = Json{{"ok", true}};

// Store and other internal failures reach the caller as 400 with their own text;
// errors that already carry an HTTP status keep it.
Error as_api_error(const Error& e) { return Error(api_error_from(e)); }

Status check_action(const Json& body) {
  auto a = deserialize_action(body);
  if (!a) return std::move(a).error();
  return {};
}

// What every action of one request works with, fixed right after the access check.
struct Target {
  std::string id;
  std::string base;   // "/projects/" + id
  std::string query;  // the file query
  Action action;      // the request's body
};

// storage × 2^30 − used, in signed 64 bits; a figure beyond that range (only a
// damaged row can give one) saturates instead of wrapping into a wrong budget.
int64_t backup_budget(int64_t storage_gb, int64_t used_bytes) {
  __int128 budget = static_cast<__int128>(storage_gb) * (int64_t{1} << 30) - used_bytes;
  if (budget > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (budget < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(budget);
}

std::optional<int64_t> reported_size(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto it = reply.find("sizeBytes");
  if (it == reply.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t n = it->get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return std::nullopt;
}

Task<Result<Json>> take_backup(const AppState& state, Target& t) {
  const std::string backup_id = uuid_v4();
  auto allowance = co_await read_backup_allowance(state.fixed->data_dir, t.id);
  if (!allowance) co_return as_api_error(allowance.error());
  const int64_t budget = backup_budget(allowance->storage_gb, allowance->used_bytes);
  if (budget <= 0) co_return Error(err_bad_request(kBackupStorageFullMessage));
  Status inserted = co_await insert_pending_backup(state.fixed->data_dir, backup_id, t.id,
                                                   static_cast<int64_t>(std::time(nullptr)));
  if (!inserted) co_return as_api_error(inserted.error());
  Json body = Json::object();
  body["backupId"] = backup_id;
  body["maxBytes"] = budget;
  // A failure here leaves the row without a size: invisible to the listing and the
  // budget until the start-up task or the project's deletion removes it.
  auto reply = co_await agent_request(state, "POST", t.base + "/backups", std::move(body));
  if (!reply) co_return as_api_error(reply.error());
  Status updated = co_await record_backup_size(state.fixed->data_dir, backup_id, reported_size(*reply));
  if (!updated) co_return as_api_error(updated.error());
  co_return kOk;
}

// The write goes as raw text, not JSON, so it cannot use agent_request; it keeps
// that client's proof, credential and time limit. The limit matters: the change
// lock is held while this waits, and a stalled agent must not freeze every change.
Task<Result<Json>> write_file(const AppState& state, Target& t) {
  Status proven = co_await probe_agent_identity(state);
  if (!proven) co_return as_api_error(proven.error());

  AgentHttpRequest request;
  request.method = "POST";
  request.target = t.base + "/files/content" + t.query;
  request.headers.emplace_back("authorization", "Bearer " + state.fixed->agent_key);
  request.headers.emplace_back("content-type", "text/plain");
  request.body = std::move(t.action.content);
  request.limit = limits().agent_request;
  // The reply's body is never looked at.
  request.read = AgentReplyBody::kSkip;
  auto reply = co_await exchange_with_agent(std::move(request));
  if (!reply) co_return Error(err_bad_request(reply.error().message()));
  if (reply->status < 200 || reply->status > 299) co_return Error(err_bad_request(kCouldNotSaveFileMessage));
  co_return kOk;
}

// restore and remove-backup: only a finished backup of this very project is acted
// on; anything else is 404 before the agent hears of it. The backup's agent path.
Task<Result<std::string>> finished_backup_path(const AppState& state, const Target& t,
                                               const std::string& backup_id) {
  auto exists = co_await finished_backup_exists(state.fixed->data_dir, backup_id, t.id);
  if (!exists) co_return as_api_error(exists.error());
  if (!*exists) co_return Error(err_not_found());
  co_return t.base + "/backups/" + backup_id;
}

Task<Result<Json>> restore_backup(const AppState& state, Target& t) {
  auto path = co_await finished_backup_path(state, t, t.action.backup);
  if (!path) co_return std::move(path).error();
  auto r = co_await agent_request(state, "POST", *path + "/restore");
  if (!r) co_return as_api_error(r.error());
  co_return kOk;
}

Task<Result<Json>> remove_backup(const AppState& state, Target& t) {
  auto path = co_await finished_backup_path(state, t, t.action.backup);
  if (!path) co_return std::move(path).error();
  auto r = co_await agent_request(state, "DELETE", *path);
  if (!r) co_return as_api_error(r.error());
  Status removed = co_await delete_backup_row(state.fixed->data_dir, t.action.backup);
  if (!removed) co_return as_api_error(removed.error());
  co_return kOk;
}

// stop, start and restart: the agent first, the status only after its success.
Task<Result<Json>> power_action(const AppState& state, const Target& t, const char* act,
                                const char* status) {
  auto r = co_await agent_request(state, "POST", t.base + "/" + act);
  if (!r) co_return as_api_error(r.error());
  Status updated = co_await set_project_status(state.fixed->data_dir, t.id, status);
  if (!updated) co_return as_api_error(updated.error());
  co_return kOk;
}

Task<Result<Json>> stop_project(const AppState& state, Target& t) {
  co_return co_await power_action(state, t, "stop", kStatusStopped);
}
Task<Result<Json>> start_project(const AppState& state, Target& t) {
  co_return co_await power_action(state, t, "start", kStatusRunning);
}
Task<Result<Json>> restart_project(const AppState& state, Target& t) {
  co_return co_await power_action(state, t, "restart", kStatusRunning);
}

Task<Result<Json>> redeploy_project(const AppState& state, Target& t) {
  Status deployed = co_await deploy_project(state, t.id);
  if (!deployed) co_return as_api_error(deployed.error());
  co_return kOk;
}

Task<Result<Json>> remove_project(const AppState& state, Target& t) {
  Status deleted = co_await delete_project(state, t.id);
  if (!deleted) co_return as_api_error(deleted.error());
  co_return kOk;
}

Task<Result<Json>> agent_change(const AppState& state, std::string path) {
  auto r = co_await agent_request(state, "POST", std::move(path));
  if (!r) co_return as_api_error(r.error());
  co_return kOk;
}

Task<Result<Json>> make_directory(const AppState& state, Target& t) {
  co_return co_await agent_change(state, t.base + "/files/mkdir" + t.query);
}
Task<Result<Json>> create_file(const AppState& state, Target& t) {
  co_return co_await agent_change(state, t.base + "/files/create" + t.query);
}

// The reading actions answer with what the agent said, unchanged.
Task<Result<Json>> agent_reading(const AppState& state, std::string path) {
  auto r = co_await agent_request(state, "GET", std::move(path));
  if (!r) co_return as_api_error(r.error());
  co_return std::move(*r);
}

Task<Result<Json>> container_state(const AppState& state, Target& t) {
  co_return co_await agent_reading(state, t.base + "/state");
}
Task<Result<Json>> list_files(const AppState& state, Target& t) {
  co_return co_await agent_reading(state, t.base + "/files/list" + t.query);
}
Task<Result<Json>> read_file(const AppState& state, Target& t) {
  co_return co_await agent_reading(state, t.base + "/files/content" + t.query);
}
Task<Result<Json>> list_backups(const AppState& state, Target& t) {
  auto views = co_await list_finished_backups(state.fixed->data_dir, t.id);
  if (!views) co_return as_api_error(views.error());
  co_return std::move(*views);
}

struct ActionSpec {
  std::string_view name;
  bool changes;  // holds change_lock and checks the project again under it
  Task<Result<Json>> (*run)(const AppState& state, Target& target);
};

const ActionSpec kActions[] = {
    {"state", false, container_state},
    {"files", false, list_files},
    {"read", false, read_file},
    {"backups", false, list_backups},
    {"stop", true, stop_project},
    {"start", true, start_project},
    {"restart", true, restart_project},
    {"retry", true, redeploy_project},
    {"write", true, write_file},
    {"mkdir", true, make_directory},
    {"create-file", true, create_file},
    {"backup", true, take_backup},
    {"restore", true, restore_backup},
    {"remove-backup", true, remove_backup},
    {"delete", true, remove_project},
};

const ActionSpec* find_action(std::string_view name) {
  for (const ActionSpec& a : kActions)
    if (a.name == name) return &a;
  return nullptr;
}

}  // namespace

const BodyType kActionBody{"struct Action", &check_action};

Result<Action> deserialize_action(const Json& body) {
  JsonObjectReader r = CV_TRY(JsonObjectReader::open(body, kActionBody.name));
  Action a;
  a.path = CV_TRY(r.optional_string("path")).value_or("");
  a.content = CV_TRY(r.optional_string("content")).value_or("");
  a.backup = CV_TRY(r.optional_string("backup")).value_or("");
  return a;
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string file_query(std::string_view root, std::string_view path) {
  return "?root=" + encode_query_value(root) + "&path=" + encode_query_value(path);
}

Task<Result<Json>> run_project_action(const AppState& state, const SessionUser& user,
                                      std::string project_id, std::string act, Action action) {
  auto root = co_await find_project_root(state.fixed->data_dir, user, project_id);
  if (!root) co_return std::move(root).error();
  std::string query = file_query(*root, action.path);
  Target t{project_id, "/projects/" + project_id, std::move(query), std::move(action)};

  const ActionSpec* spec = find_action(act);
  if (spec && !spec->changes) co_return co_await spec->run(state, t);

  // An unknown name is answered only after the lock and the second look-up, as a
  // change would be.
  AsyncMutex::Guard change = co_await state.locks.change_lock->lock();
  // The project may have gone while this request waited for the lock; the root
  // found before stays in use.
  auto again = co_await find_project_root(state.fixed->data_dir, user, project_id);
  if (!again) co_return std::move(again).error();
  if (!spec) co_return Error(err_not_found());
  co_return co_await spec->run(state, t);
}

Task<RouteReply> project_action_handler(RequestContext& ctx) {
  auto action = deserialize_action(ctx.body);
  if (!action) co_return action.error();
  auto id = ctx.params.find("id");
  auto act = ctx.params.find("act");
  std::string project_id = id == ctx.params.end() ? std::string() : id->second;
  std::string act_name = act == ctx.params.end() ? std::string() : act->second;
  auto reply = co_await run_project_action(ctx.state, *ctx.user, std::move(project_id),
                                           std::move(act_name), std::move(*action));
  if (!reply) co_return std::move(reply).error();
  co_return http::json_response(200, to_compact(*reply));
}

}  // namespace cv
