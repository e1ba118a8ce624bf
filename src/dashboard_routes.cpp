/*
 * Joins URL paths to their handlers in one table, which feeds both the running router and the
 * look-up for tests. The router gets the whole table together with the application state. route_of
 * searches the same rows, so a test sees the access and body type that the service uses.
 */
#include "dashboard_routes.h"

#include <cstdlib>

#include "auth/routes.h"
#include "frame/asset_routes.h"
#include "network/api.h"
#include "overview.h"
#include "projects/actions.h"
#include "projects/create.h"
#include "projects/listing.h"
#include "proxy/account_routes.h"
#include "proxy/resource.h"
#include "proxy/rule_routes.h"
#include "runtime/install_request.h"
#include "stream/bridge.h"

namespace cv {

using http::bhttp::verb;

const std::vector<RouteSpec>& dashboard_routes() {
  // One line per method route, in matching order. The stream route's access is
  // checked by the stream itself, on the socket's first message.
  using enum Access;
  // Built on the first call and kept for the life of the process, so references to the table or to
  // a row stay valid. A fifth value names the body type; rows without one leave that member at its
  // default, as post_logout does. A path with two methods takes two rows, as /api/projects does
  // for get and post.
  static const std::vector<RouteSpec> routes = {
      {verb::get, "/", kPublic, get_index_html},
      {verb::get, "/style.css", kPublic, get_style_css},
      {verb::get, "/app.js", kPublic, get_app_js},
      {verb::get, "/xterm.js", kPublic, get_xterm_js},
      {verb::get, "/xterm.css", kPublic, get_xterm_css},
      {verb::get, "/icon.svg", kPublic, get_icon_svg},
      {verb::get, "/instance/{nonce}", kPublic, get_instance_proof},
      {verb::get, "/api/proxy", kOwner, proxy_overview_handler},
      {verb::post, "/api/proxy", kOwner, add_proxy_rule_handler, &kResourceBody},
      {verb::post, "/api/proxy/connection", kOwner, proxy_connection_handler,
       &kConnectionChangeBody},
      {verb::post, "/api/proxy/refresh", kOwner, proxy_refresh_handler},
      {verb::post, "/api/proxy/{slot:u8}/remove", kOwner, remove_proxy_rule_handler},
      {verb::get, "/api/overview", kOptionalSession, get_overview},
      {verb::post, "/api/account", kPublic, post_account, &kCredentialBody},
      {verb::post, "/api/login", kPublic, post_login, &kCredentialBody},
      {verb::post, "/api/logout", kPublic, post_logout},
      {verb::post, "/api/invite", kOwner, post_invite},
      {verb::get, "/api/members", kOwner, get_members},
      {verb::post, "/api/install", kOwner, post_install, &kConfigBody},
      {verb::get, "/api/catalog", kMember, catalog_handler},
      {verb::get, "/api/projects", kMember, list_projects_handler},
      {verb::post, "/api/projects", kMember, create_project_handler, &kNewProjectBody},
      {verb::post, "/api/projects/{id}/{act}", kMember, project_action_handler, &kActionBody},
      {verb::get, "/api/stream/{id}/{scope}", kStreamMessage, get_stream},
      {verb::get, "/api/network", kOwner, get_network},
      {verb::post, "/api/network", kOwner, create_publication, &kRuleBody},
      {verb::post, "/api/network/{id}/remove", kOwner, remove_publication},
  };
  return routes;
}

const RouteSpec& route_of(RouteHandler handler) {
  // Compares function addresses, so a handler has to stand in the table before a test can ask for
  // its route; one that does not ends the process below.
  for (const RouteSpec& r : dashboard_routes())
    if (r.handler == handler) return r;
  std::abort();  // every handler a caller can name is in the table
}

// The table is static and so outlives the service built from it.
std::shared_ptr<const http::ServerHooks> build_router(const AppState& state) {
  return build_route_service(state, dashboard_routes());
}

}  // namespace cv
