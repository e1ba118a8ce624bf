// Deployment of a stored project: the only place where a plan leaves the store.
// Callers hold ServiceLocks::change_lock for the whole call; this takes no lock.
#pragma once

#include <string>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

// Opens the project's sealed plan, hands it to the workload agent (POST /projects,
// the plan without its "git" member) and, when the plan carries a "git" object,
// asks the agent to deploy that repository (POST /projects/{id}/git-deploy). The
// outcome is recorded: "running" with an empty error, or "error" with the agent's
// message, which is then also the returned failure. A plan that cannot be read or
// opened ends the call before the agent is asked, leaving the status untouched.
// Errors carry their HTTP status (400; see api_error_from). `state` must outlive the
// call (await it directly).
Task<Status> deploy_project(const AppState& state, std::string project_id);

}  // namespace cv
