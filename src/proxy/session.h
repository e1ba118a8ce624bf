// The listen session of a proxy rule, as the rule routes and the start-up task use
// it: start one for a stored rule, stop it again, read its live status. The session
// itself (attempts, listen socket, flows) is the listen-session module's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app_state.h"
#include "common/json.h"
#include "common/runtime.h"
#include "proxy/resource.h"

namespace cv {

// Starts the listen session of `slot` and registers it in proxy_tasks with the
// status {"state": "Connecting"}; does nothing when the slot already has an entry.
// Callers hold change_lock. Nothing waits for the session task.
Task<void> start_proxy_session(AppState state, uint8_t slot, Resource resource, std::string key);

// Aborts the session task of `session` (with all its flows) and waits until it has
// ended. The caller has already removed the entry from proxy_tasks.
Task<void> abort_proxy_session(std::shared_ptr<ProxySession> session);

// A copy of the session's live status (one of the three status shapes).
Json proxy_status_snapshot(const ProxySession& session);

}  // namespace cv
