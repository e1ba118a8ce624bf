#include "projects/actions_delete.h"

#include <vector>

#include "api_error.h"
#include "network/api.h"
#include "proxy/rules.h"
#include "runtime/agent_client.h"
#include "store/projects.h"
#include "transport/port_transport.h"

namespace cv {
namespace {

Error as_api_error(const Error& e) { return Error(api_error_from(e)); }

// Step 1. The proxy rules of the project: each rule's row is deleted, then its listen
// session is taken out of proxy_tasks, aborted and awaited under that registry's
// lock.
Task<Status> remove_project_proxy_rules(const AppState& state, const std::string& project_id) {
  co_return co_await remove_proxy_rules(state, project_id);
}

}  // namespace

Task<Status> delete_project(const AppState& state, std::string project_id) {
  const std::string base = "/projects/" + project_id;

  Status proxies = co_await remove_project_proxy_rules(state, project_id);
  if (!proxies) co_return as_api_error(proxies.error());
  Status publications = co_await retire_project_publications(state, project_id);
  if (!publications) co_return as_api_error(publications.error());

  // Unfinished backups too: the agent may hold a partial archive for them.
  auto backups = co_await list_backup_ids(state.fixed->data_dir, project_id);
  if (!backups) co_return as_api_error(backups.error());
  for (const std::string& backup_id : *backups) {
    auto removed = co_await agent_request(state, "DELETE", base + "/backups/" + backup_id);
    if (!removed) co_return as_api_error(removed.error());
    Status row = co_await delete_backup_row(state.fixed->data_dir, backup_id);
    if (!row) co_return as_api_error(row.error());
  }

  auto container = co_await agent_request(state, "DELETE", base);
  if (!container) co_return as_api_error(container.error());
  // Its port rows go with it (the table cascades).
  Status project = co_await delete_project_row(state.fixed->data_dir, project_id);
  if (!project) co_return as_api_error(project.error());

  Status synced = co_await sync_port_transport(state);
  if (!synced) co_return as_api_error(synced.error());
  co_return ok_status();
}

}  // namespace cv
