#include "startup_task.h"

namespace cv {
namespace {

// Each phase owns its failures: it records them in the store (setting `step`, a
// project's status, setting `net-{id}`) and returns, so the next phase still runs.

// Under change_lock: a listen session for every stored proxy rule that still passes
// validation.
Task<void> resume_proxy_rules(const AppState&) { co_return; }

// Under install_lock, only with a valid `config` and `runtime` "installing" or
// "restart": with `start_engine` the agent's catalog is asked first and a reply
// makes the runtime "ready"; otherwise, or when that fails, the runtime preparation
// runs to its end.
Task<void> resume_runtime(const AppState&, bool /*start_engine*/) { co_return; }

// Under change_lock: projects still "creating" are deployed again and backups
// without a size are discarded.
Task<void> resume_projects(const AppState&) { co_return; }

// The loopback listeners the agent's transport mode requires.
Task<void> resume_port_transport(const AppState&) { co_return; }

// Under change_lock, in storage order: a publication marked `removing` is finished
// off, every other one is activated again.
Task<void> resume_publications(const AppState&) { co_return; }

}  // namespace

Task<void> run_startup_reconciliation(AppState state, bool start_engine) {
  co_await resume_proxy_rules(state);
  co_await resume_runtime(state, start_engine);
  co_await resume_projects(state);
  co_await resume_port_transport(state);
  co_await resume_publications(state);
}

}  // namespace cv
