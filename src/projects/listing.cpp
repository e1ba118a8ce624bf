#include "projects/listing.h"

#include <algorithm>
#include <string>
#include <vector>

#include "api_error.h"
#include "auth/session_user.h"
#include "projects/store.h"
#include "runtime/agent_client.h"
#include "store/database.h"

namespace cv {
namespace {

// Views keep their keys in byte order, "ports" included.
Json with_sorted_keys(Json& view) {
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json sorted = Json::object();
  for (const auto& key : keys) sorted[key] = std::move(view[key]);
  return sorted;
}

Result<Json> visible_projects(const std::string& data_dir, const SessionUser& user) {
  Db db = CV_TRY(open_database(data_dir));
  Statement projects = CV_TRY(db.prepare(
      "SELECT id,name,preset,status,error,memory,storage FROM projects WHERE user=? OR ? "
      "ORDER BY rowid DESC"));
  projects.bind(1, user.id).bind(2, int64_t{user.owner ? 1 : 0});
  Json list = Json::array();
  while (CV_TRY(projects.step())) list.push_back(CV_TRY(project_row_json(projects)));
  for (Json& view : list) {
    Statement ports = CV_TRY(db.prepare(
        "SELECT internal,port,proto,http FROM ports WHERE project=? ORDER BY http DESC,port"));
    ports.bind(1, view["id"].get<std::string>());
    Json rows = Json::array();
    while (CV_TRY(ports.step())) rows.push_back(CV_TRY(port_row_json(ports)));
    view["ports"] = std::move(rows);
    view = with_sorted_keys(view);
  }
  return list;
}

}  // namespace

void retain_visible_catalog_entries(Json& entries, bool caller_is_owner) {
  Json kept = Json::array();
  for (Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto key = entry.find("key");
    if (key == entry.end() || !key->is_string() || key->get<std::string>() != kStaticSiteKey)
      continue;
    auto owner_only = entry.find("ownerOnly");
    bool restricted = owner_only != entry.end() && owner_only->is_boolean() && owner_only->get<bool>();
    if (restricted && !caller_is_owner) continue;
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

Task<RouteReply> list_projects_handler(RequestContext& ctx) {
  auto list = visible_projects(ctx.state.fixed->data_dir, *ctx.user);
  if (!list) co_return list.error();
  co_return http::json_response(200, to_compact(*list));
}

Task<RouteReply> catalog_handler(RequestContext& ctx) {
  auto catalog = co_await agent_request(ctx.state, "GET", "/local/catalog");
  if (!catalog) co_return catalog.error();
  if (catalog->is_array()) retain_visible_catalog_entries(*catalog, ctx.user->owner);
  co_return http::json_response(200, to_compact(*catalog));
}

}  // namespace cv
