#include "projects/deploy.h"

#include "api_error.h"
#include "projects/store.h"
#include "projects/vault.h"
#include "runtime/agent_client.h"
#include "store/database.h"

namespace cv {
namespace {

Error bad_request(const Error& e) { return Error(err_bad_request(e.message())); }

Result<std::string> read_sealed_plan(const std::string& data_dir, const std::string& id) {
  Db db = CV_TRY(open_database(data_dir));
  Statement st = CV_TRY(db.prepare("SELECT spec FROM projects WHERE id=?"));
  st.bind(1, id);
  if (!CV_TRY(st.step())) return Error("Query returned no rows");
  if (st.type(0) != SQLITE_BLOB)
    return Error("Invalid column type at index: 0, name: " + st.column_name(0));
  return st.blob(0);
}

Status record_outcome(const std::string& data_dir, const std::string& id,
                      const std::optional<std::string>& failure) {
  Db db = CV_TRY(open_database(data_dir));
  if (!failure) {
    Statement st = CV_TRY(db.prepare("UPDATE projects SET status='running',error='' WHERE id=?"));
    st.bind(1, id);
    return st.run();
  }
  Statement st = CV_TRY(db.prepare("UPDATE projects SET status='error',error=? WHERE id=?"));
  st.bind(1, *failure).bind(2, id);
  return st.run();
}

}  // namespace

Task<Status> deploy_project(const AppState& state, std::string project_id) {
  auto sealed = read_sealed_plan(state.fixed->data_dir, project_id);
  if (!sealed) co_return bad_request(sealed.error());
  auto plan = decrypt_with_vault_key(state.fixed->data_dir, *sealed);
  if (!plan) co_return bad_request(plan.error());

  Json body = std::move(*plan);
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

  Status recorded = record_outcome(state.fixed->data_dir, project_id, failure);
  if (!recorded) co_return bad_request(recorded.error());
  if (failure) co_return Error(err_bad_request(*failure));
  co_return ok_status();
}

}  // namespace cv
