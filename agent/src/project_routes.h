// The project container routes of the agent: POST "/projects" (201
// {"containerId"}), POST "/projects/{id}/start", "/stop", "/restart" ({"ok": true}),
// GET "/projects/{id}/state" (the state reply) and DELETE "/projects/{id}"
// ({"ok": true}). The server has already authenticated the request, checked the id
// of the path and queued changing requests on the project's operation chain.
#pragma once

#include <vector>

#include "containers.h"
#include "route.h"

namespace cv::agent {

// The six routes, working on `containers` (which must outlive the server).
std::vector<AgentRoute> project_routes(ProjectContainers& containers);

}  // namespace cv::agent
