// The read-only project routes: the projects a caller may see with their ports, and
// the workload agent's template catalog narrowed to what the caller may create.
// Neither takes the change lock.
#pragma once

#include <optional>

#include "common/json.h"
#include "frame/route.h"

namespace cv {

// GET /api/projects: the visible projects, newest first, each project view with
// "ports" (the HTTP port first, then by host port), keys in byte order. The owner sees every project, a
// member only its own. A store failure is 400 with no partial list.
Task<RouteReply> list_projects_handler(RequestContext& ctx);

// GET /api/catalog: the agent's catalog, keeping only the entries this system can
// create that the caller may use. A reply that is not an array is passed on as is.
Task<RouteReply> catalog_handler(RequestContext& ctx);

// Keeps, in place and in order, the entries whose "key" is "static-site" and, for a
// caller who is not the owner, whose "ownerOnly" is not the boolean true.
void retain_visible_catalog_entries(Json& entries, bool caller_is_owner);

}  // namespace cv
