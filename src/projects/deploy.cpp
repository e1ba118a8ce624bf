/*
 * Opens a stored project's sealed plan on the blocking pool and sends it to the agent, followed by
 * the git deployment if the plan has one. A failure of either agent call is kept aside, so that
 * the outcome is recorded before it is returned.
 */
#include "projects/deploy.h"

#include "api_error.h"
#include "projects/vault.h"
#include "runtime/agent_client.h"
#include "store/projects.h"

namespace cv {
namespace {

Error bad_request(const Error& e) { return Error(err_bad_request(e.message())); }

}  // namespace

Task<Status> deploy_project(const AppState& state, std::string project_id) {
  auto sealed = co_await load_sealed_plan(state.fixed->data_dir, project_id);
  if (!sealed) co_return bad_request(sealed.error());
  // The vault key is read from its file: pool work too.
  auto decrypt = [&state, &sealed] { return decrypt_with_vault_key(state.fixed->data_dir, *sealed); };
  auto plan = co_await run_blocking(std::move(decrypt));
  if (!plan) co_return bad_request(plan.error());

  Json body = std::move(*plan);
  // Null stands for no git step, so a plan with "git": null is treated like one without the
  // member.
  Json git = nullptr;
  if (body.is_object()) {
    auto it = body.find("git");
    if (it != body.end()) {
      git = std::move(*it);
      body.erase(it);
    }
  }

  std::optional<std::string> failure;
  auto created = co_await agent_request(state, "POST", "/projects", std::move(body));
  if (!created) {
    failure = created.error().message();
  } else if (!git.is_null()) {
    auto deployed =
        co_await agent_request(state, "POST", "/projects/" + project_id + "/git-deploy", std::move(git));
    if (!deployed) failure = deployed.error().message();
  }

  // Comes before the failure is returned, or the stored status would miss it. If recording itself
  // fails, that error replaces the agent's.
  Status recorded = co_await record_deployment(state.fixed->data_dir, project_id, failure);
  if (!recorded) co_return bad_request(recorded.error());
  if (failure) co_return Error(err_bad_request(*failure));
  co_return ok_status();
}

}  // namespace cv
