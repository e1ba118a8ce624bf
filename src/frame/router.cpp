#include "frame/router.h"

#include <cstdlib>
#include <exception>

#include "api_error.h"
#include "auth/routes.h"
#include "auth/sessions.h"
#include "common/limits.h"
#include "frame/asset_routes.h"
#include "frame/guard.h"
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
namespace {

using http::bhttp::verb;

struct Router {
  AppState state;
  http::RouteTable table;
  const std::vector<RouteSpec>* routes;
};

http::Response body_failure(const Error& e) {
  if (e.code() == kJsonSyntaxError)
    return http::text_response(400, std::string(kBodySyntaxText) + ": " + e.message());
  return http::text_response(422, std::string(kBodyShapeText) + ": " + e.message());
}

// The session that `access` asks for: nullopt for routes that need none (and for an
// optional session that was not offered).
Task<Result<std::optional<SessionUser>>> session_for(Access access, const AppState& state,
                                                     const http::Request& req) {
  switch (access) {
    case Access::kPublic:
    case Access::kStreamMessage:
      co_return std::optional<SessionUser>();
    case Access::kOptionalSession:
      // A present but invalid credential is refused, never answered anonymously.
      if (!http::has_header(req, "authorization")) co_return std::optional<SessionUser>();
      break;
    case Access::kMember:
    case Access::kOwner:
      break;
  }
  // Two statements, not a conditional expression: GCC 12 mishandles a co_await in
  // either branch of one.
  Result<SessionUser> user = Error(err_unauthorized());
  if (access == Access::kOwner) user = co_await require_owner(state, req);
  else user = co_await authenticate(state, req);
  if (!user) co_return std::move(user).error();
  co_return std::optional<SessionUser>(std::move(*user));
}

Task<std::optional<http::Response>> dispatch(std::shared_ptr<const Router> router,
                                             http::Request& req, http::beast::tcp_stream* stream) {
  http::RouteMatch m = router->table.match(req.method(), req.target());
  if (m.index < 0) {
    if (m.status == 400) co_return http::text_response(400, m.reason);
    co_return http::empty_response(m.status);
  }
  const RouteSpec& spec = (*router->routes)[static_cast<size_t>(m.index)];
  // The body is judged before the caller: a malformed one gets the framework's reply
  // even without a session.
  Json body;
  if (spec.body) {
    auto parsed = parse_json_strict(req.body());
    if (!parsed) co_return body_failure(parsed.error());
    Status fits = spec.body->check(*parsed);
    if (!fits) {
      Error e = std::move(fits).error();
      co_return body_failure(Error(e.message(), kJsonDataError));
    }
    body = std::move(*parsed);
  }
  RequestContext ctx{router->state, req, std::move(m.params), std::move(body), stream};
  std::optional<http::Response> res = co_await serve_route(spec, ctx);
  // A HEAD reply must carry no body bytes, or the next reply on the connection would
  // be read from the middle of this one.
  if (res && req.method() == verb::head) res->body().clear();
  co_return res;
}

}  // namespace

const std::vector<RouteSpec>& dashboard_routes() {
  // One line per method route, in matching order. The stream route's access is
  // checked by the stream itself, on the socket's first message.
  using enum Access;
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
  for (const RouteSpec& r : dashboard_routes())
    if (r.handler == handler) return r;
  std::abort();  // every handler a caller can name is in the table
}

Task<std::optional<http::Response>> serve_route(const RouteSpec& route, RequestContext& ctx) {
  auto user = co_await session_for(route.access, ctx.state, ctx.request);
  if (!user) co_return RouteReply(std::move(user).error()).into_response();
  ctx.user = std::move(*user);
  std::optional<RouteReply> reply;
  try {
    reply.emplace(co_await route.handler(ctx));
  } catch (const std::exception& e) {
    // Handlers return their failures as values; this only keeps one that escaped
    // from ending the connection without a reply.
    reply.emplace(err_bad_request(e.what()));
  }
  co_return std::move(*reply).into_response();
}

std::shared_ptr<const http::ServerHooks> build_router(const AppState& state) {
  auto router = std::make_shared<Router>();
  router->state = state;
  router->routes = &dashboard_routes();
  for (const auto& r : *router->routes) router->table.add(r.method, r.path);

  auto hooks = std::make_shared<http::ServerHooks>();
  hooks->body_limit = kRequestBodyLimit;
  // The guard holds its own clone of the state.
  hooks->admit = [guard_state = state](const http::Request& req) {
    return guard_dashboard_request(guard_state, req);
  };
  std::shared_ptr<const Router> shared = router;
  hooks->handle = [shared](http::Request& req, http::beast::tcp_stream& stream) {
    return dispatch(shared, req, &stream);
  };
  hooks->finish = [](http::Response& res) { add_guard_response_headers(res); };
  return hooks;
}

std::optional<http::Response> answer_raw_request(const http::ServerHooks& hooks,
                                                 asio::io_context& io, std::string_view bytes) {
  http::bhttp::request_parser<http::bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits().http_header_size));
  parser.body_limit(boost::none);
  parser.eager(false);
  boost::system::error_code ec;
  size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec || !parser.is_header_done()) return std::nullopt;
  bytes.remove_prefix(used);
  if (auto refused = http::framing_refusal(parser.get())) return refused;
  if (hooks.admit) {
    if (auto refused = hooks.admit(parser.get())) return refused;
  }
  auto length = parser.content_length();
  bool too_large = length && *length > hooks.body_limit;
  if (!too_large) {
    parser.body_limit(hooks.body_limit);
    parser.eager(true);
    while (!parser.is_done() && !bytes.empty()) {
      used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
      if (ec == http::bhttp::error::need_more) break;
      if (ec == http::bhttp::error::body_limit) { too_large = true; break; }
      if (ec) return std::nullopt;
      if (used == 0) break;
      bytes.remove_prefix(used);
    }
    if (!too_large && !parser.is_done()) {
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
    }
  }
  if (too_large) {
    http::Response res = http::text_response(413, kBodyTooLargeText);
    if (hooks.finish) hooks.finish(res);
    return res;
  }
  http::Request req = parser.release();
  http::beast::tcp_stream stream(io);
  std::optional<http::Response> out;
  bool taken_over = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto res = co_await hooks.handle(req, stream);
        if (!res) taken_over = true;
        else out = std::move(res);
      },
      asio::detached);
  io.restart();
  io.run();
  if (taken_over || !out) return std::nullopt;
  if (hooks.finish) hooks.finish(*out);
  out->prepare_payload();
  return out;
}

}  // namespace cv
