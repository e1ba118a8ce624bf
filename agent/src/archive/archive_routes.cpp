/*
 * Maps four HTTP requests to calls on the volume archives and the git deployer. Each handler
 * copies the path parameters it needs out of the request, awaits one operation and turns its
 * result into a reply: an error is handed back as it came, a success becomes a small JSON object.
 * The handlers keep only references to the two objects and share no other state.
 */
#include "archive/archive_routes.h"

#include "archive/git_deploy.h"
#include "archive/volume_archives.h"

namespace cv::agent {
namespace bhttp = http::bhttp;

namespace {

constexpr char kMissingBackupId[] = "missing backupId";

// The reply of operations that have nothing to report but success.
HandlerResult ok_reply() {
  Json j = Json::object();
  j["ok"] = true;
  return std::optional<http::Response>(json_reply(j));
}

}  // namespace

std::vector<AgentRoute> archive_routes(VolumeArchives& archives, GitDeployer& git) {
  std::vector<AgentRoute> routes;
  routes.push_back({bhttp::verb::post, "/projects/{id}/backups",
                    [&archives](AgentRequest& r) -> Task<HandlerResult> {
                      const Json& body = r.body;
                      const Json* backupId = nullptr;
                      // The pointer stays null for a body that is no object and for a missing,
                      // non-string or empty member, so one check answers all of these with 400.
                      if (body.is_object()) {
                        auto it = body.find("backupId");
                        if (it != body.end() && it->is_string() && !it->get<std::string>().empty()) backupId = &*it;
                      }
                      if (!backupId) co_return Error(kMissingBackupId, 400);
                      int64_t maxBytes = kDefaultBackupBudget;
                      // The check above has already proved the body to be an object. A missing or
                      // null member keeps the default budget.
                      if (auto it = body.find("maxBytes"); it != body.end() && !it->is_null()) {
                        // Anything but a positive integer means no room is left.
                        maxBytes = it->is_number_integer() ? it->get<int64_t>() : 0;
                        // An unsigned value above INT64_MAX would turn negative in the conversion
                        // above, so it is capped. A negative number passes through unchanged, and
                        // create_backup refuses it as it does 0.
                        if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) maxBytes = INT64_MAX;
                      }
                      std::string id = r.params.at("id");
                      std::string backup = backupId->get<std::string>();
                      auto size = co_await archives.create_backup(std::move(id), std::move(backup), maxBytes);
                      if (!size.ok()) co_return std::move(size).error();
                      Json j = Json::object();
                      j["sizeBytes"] = *size;
                      co_return std::optional<http::Response>(json_reply(j));
                    }});
  routes.push_back({bhttp::verb::post, "/projects/{id}/backups/{backupId}/restore",
                    [&archives](AgentRequest& r) -> Task<HandlerResult> {
                      std::string id = r.params.at("id");
                      std::string backup = r.params.at("backupId");
                      // The reply follows the commit; removing the previous content and
                      // the journal comes after it.
                      Cleanup later;
                      Status restored = co_await archives.restore_backup(std::move(id), std::move(backup), &later);
                      if (!restored.ok()) co_return std::move(restored).error();
                      // `later` is filled only by a successful restore; a failed one has already
                      // awaited its own clean-up.
                      r.after_reply = std::move(later);
                      co_return ok_reply();
                    }});
  routes.push_back({bhttp::verb::delete_, "/projects/{id}/backups/{backupId}",
                    [&archives](AgentRequest& r) -> Task<HandlerResult> {
                      std::string id = r.params.at("id");
                      std::string backup = r.params.at("backupId");
                      // A backup file that does not exist counts as deleted, so repeating the
                      // request still answers ok.
                      Status deleted = co_await archives.delete_backup(std::move(id), std::move(backup));
                      if (!deleted.ok()) co_return std::move(deleted).error();
                      co_return ok_reply();
                    }});
  routes.push_back({bhttp::verb::post, "/projects/{id}/git-deploy",
                    [&git](AgentRequest& r) -> Task<HandlerResult> {
                      auto request = parse_git_deploy_request(r.body);
                      if (!request.ok()) co_return std::move(request).error();
                      std::string id = r.params.at("id");
                      auto files = co_await git.deploy(std::move(id), std::move(*request));
                      if (!files.ok()) co_return std::move(files).error();
                      Json j = Json::object();
                      j["files"] = *files;
                      co_return std::optional<http::Response>(json_reply(j));
                    }});
  return routes;
}

}  // namespace cv::agent
