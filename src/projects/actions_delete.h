// Deletion of one project with everything that points to it, in a fixed order: its
// proxy rules, its publications, its backups (archives at the agent, then rows), its
// container and volume at the agent, its rows, and the loopback port listeners.
#pragma once

#include <string>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

// Runs the steps in order; the first failure ends the deletion with its error (400
// with its text) and leaves every finished step done, so a repeated delete finds
// those steps with nothing left to do and goes on with the rest. The project row
// goes only after the agent has removed the container, so a deletion that stopped
// part-way keeps the project listed. Callers hold ServiceLocks::change_lock; the
// registry locks are taken after it, one at a time. `state` must outlive the call.
Task<Status> delete_project(const AppState& state, std::string project_id);

}  // namespace cv
