// Project actions: POST /api/projects/{id}/{act} reads a project's container state
// and files, changes its files, starts, stops, restarts and redeploys it, makes,
// restores and removes backups, and deletes it with everything that points to it.
//
// Four actions only read ("state", "files", "read", "backups") and run without any
// lock; every other action name holds ServiceLocks::change_lock from its second access
// check until its reply, agent requests included, so changes never interleave.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "frame/route.h"

namespace cv {

inline constexpr const char* kBackupStorageFullMessage = "Backup storage is full.";
inline constexpr const char* kCouldNotSaveFileMessage = "Could not save this file.";

// The body of an action ("struct Action"). Every member is optional text; a missing
// or null member is empty text, and other keys are ignored.
struct Action {
  std::string path;     // file actions: the path inside the project's volume
  std::string content;  // write: the file's new content
  std::string backup;   // restore, remove-backup: the backup id
};

// Reads the body field by field (path, content, backup); a member that is present
// but not text is a kJsonDataError naming it.
Result<Action> deserialize_action(const Json& body);
extern const BodyType kActionBody;

// `value` as the URL standard's application/x-www-form-urlencoded serializer writes
// it: A-Z a-z 0-9 * - . _ stay, a space becomes "+", every other byte is "%XX" with
// upper-case hexadecimal digits.
std::string encode_query_value(std::string_view value);

// "?root=" + encoded root + "&path=" + encoded path: the query of the agent's file
// routes.
std::string file_query(std::string_view root, std::string_view path);

// Runs action `act` on project `project_id` for `user`: the JSON reply on success,
// else an error carrying its HTTP status (see api_error_from): 404 kNotFoundMessage
// for a project the caller may not see and for an unknown action name, 400 with the
// message of every other failure. A failure leaves every step done before it in
// place; nothing is retried or undone. `state` and `user` must outlive the call
// (await it directly).
Task<Result<Json>> run_project_action(const AppState& state, const SessionUser& user,
                                      std::string project_id, std::string act, Action action);

// The route POST /api/projects/{id}/{act} (body kActionBody, any session).
Task<RouteReply> project_action_handler(RequestContext& ctx);

}  // namespace cv
