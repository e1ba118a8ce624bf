/*
 * Answers the two read-only project routes. The project list comes from the store, already limited
 * to what the user may see, while the catalog comes from the agent and is filtered here before the
 * reply.
 */
#include "projects/listing.h"

#include <string>
#include <vector>

#include "api_error.h"
#include "auth/session_user.h"
#include "runtime/agent_client.h"
#include "store/projects.h"

namespace cv {
void retain_visible_catalog_entries(Json& entries, bool caller_is_owner) {
  // Kept entries are moved into a new array that replaces the old one at the end, which preserves
  // their order and avoids erasing while iterating.
  Json kept = Json::array();
  for (Json& entry : entries) {
    if (!entry.is_object()) continue;
    auto key = entry.find("key");
    if (key == entry.end() || !key->is_string() || key->get<std::string>() != kStaticSiteKey)
      continue;
    auto owner_only = entry.find("ownerOnly");
    // A missing or non-boolean flag counts as unrestricted.
    bool restricted = owner_only != entry.end() && owner_only->is_boolean() && owner_only->get<bool>();
    if (restricted && !caller_is_owner) continue;
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
}

Task<RouteReply> list_projects_handler(RequestContext& ctx) {
  auto list = co_await list_visible_projects(ctx.state.fixed->data_dir, *ctx.user);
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
