#include "startup_task.h"

#include <optional>
#include <string>
#include <vector>

#include "runtime/agent_client.h"
#include "runtime/config.h"
#include "runtime/ensure_runtime.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "platform/platform.h"
#include "projects/deploy.h"
#include "proxy/rules.h"
#include "store/projects.h"
#include "store/publications.h"
#include "store/settings.h"
#include "transport/port_transport.h"

namespace cv {

StartupSeams& startup_seams_for_tests() {
  static StartupSeams seams;
  return seams;
}

namespace {

Task<void> pause_at(const std::function<Task<void>()>& seam) {
  if (seam) co_await seam();
}

// Each phase owns its failures: it records them in the store (setting `step`, a
// project's status, setting `net-{id}`) and returns, so the next phase still runs.

// The stored configuration, when it is there and parses.
Task<std::optional<Config>> stored_config(const std::string& data_dir) {
  auto stored = co_await load_setting(data_dir, "config");
  if (!stored || !*stored) co_return std::nullopt;
  auto config = parse_config(**stored);
  if (!config) co_return std::nullopt;
  co_return std::move(*config);
}

// Whether `runtime` says a preparation was under way ("installing" or "restart"); a
// read failure or a missing setting counts as the empty text.
Task<bool> runtime_unfinished(const std::string& data_dir) {
  auto runtime = co_await load_setting(data_dir, "runtime");
  std::string value = runtime && *runtime ? **runtime : std::string();
  co_return value == "installing" || value == "restart";
}

// Under install_lock, only with a valid `config` and `runtime` "installing" or
// "restart": with `start_engine` the agent's catalog is asked first and a reply
// makes the runtime "ready"; otherwise, or when that fails, the runtime preparation
// runs to its end.
Task<void> resume_runtime(const AppState& state, bool start_engine) {
  const std::string& data_dir = state.fixed->data_dir;
  if (!co_await stored_config(data_dir)) co_return;
  // A WSL distribution stops once nothing runs in it, so every start holds it up.
  (void)co_await state.fixed->platform->keep_alive(state);
  if (!co_await runtime_unfinished(data_dir)) co_return;

  co_await pause_at(startup_seams_for_tests().before_install_lock);
  AsyncMutex::Guard guard = co_await state.locks.install_lock->lock();
  // An install request may have run while this waited for the lock: what was read
  // before is stale, so the decision is taken again on what is stored now.
  std::optional<Config> config = co_await stored_config(data_dir);
  if (!config || !co_await runtime_unfinished(data_dir)) co_return;
  if (start_engine) {
    auto catalog = co_await agent_request(state, "GET", "/local/catalog");
    if (catalog) {
      // Two separate writes: a failure of one must not keep the other from landing.
      std::vector<SettingValue> ready = {{"step", kStepReady}, {"runtime", "ready"}};
      (void)co_await save_settings_each(data_dir, std::move(ready));
      co_return;
    }
  }
  co_await ensure_runtime(state, std::move(*config), std::move(guard));
}

// Under change_lock: projects still "creating" are deployed again and backups
// without a size are discarded.
Task<void> resume_projects(const AppState& state) {
  AsyncMutex::Guard guard = co_await state.locks.change_lock->lock();
  // A failed read counts as no rows; whatever stays behind is tried at the next start.
  // deploy_project records the outcome as the project's status and error itself.
  auto creating = co_await creating_project_ids(state.fixed->data_dir);
  for (const std::string& id : creating.value_or({})) (void)co_await deploy_project(state, id);
  auto unfinished = co_await unfinished_backups(state.fixed->data_dir);
  for (const auto& [backup, project] : unfinished.value_or({})) {
    auto removed =
        co_await agent_request(state, "DELETE", "/projects/" + project + "/backups/" + backup);
    if (!removed) continue;  // the row stays until the agent confirms the deletion
    (void)co_await delete_backup_row(state.fixed->data_dir, backup);
  }
}

// The loopback listeners the agent's transport mode requires. A failure (a port
// another program holds) is not recorded: the next synchronisation tries again.
Task<void> resume_port_transport(const AppState& state) {
  (void)co_await sync_port_transport(state);
}

Task<bool> publication_running(const AppState& state, const std::string& id) {
  auto registry = state.running_publications;
  auto guard = co_await registry->lock.lock();
  co_return registry->entries.count(id) != 0;
}

// Under change_lock, in storage order: a publication marked `removing` is finished
// off, every other one is activated again.
Task<void> resume_publications(const AppState& state) {
  co_await pause_at(startup_seams_for_tests().before_publications);
  AsyncMutex::Guard guard = co_await state.locks.change_lock->lock();
  auto listed = co_await list_publications(state);
  if (!listed) co_return;  // one unreadable rule fails the list: nothing is touched
  for (auto& [id, rule] : *listed) {
    // Phases 1 to 4 can take minutes: a publication created through the dashboard
    // meanwhile is already running, and activating it again would fail on its own
    // port or leave a second one behind.
    if (co_await publication_running(state, id)) continue;
    if (rule.removing) {
      // Stops at its first failing step; the row stays marked for the next start.
      (void)co_await retire_publication(state, id, rule);
      continue;
    }
    Status active = co_await activate_publication(state, id, rule);
    if (!active)
      (void)co_await save_setting(state.fixed->data_dir, net_setting_key(id), active.error().message());
  }
}

}  // namespace

Task<void> run_startup_reconciliation(AppState state, bool start_engine) {
  co_await resume_proxy_rules(state);
  co_await resume_runtime(state, start_engine);
  co_await resume_projects(state);
  co_await resume_port_transport(state);
  co_await resume_publications(state);
}

}  // namespace cv
