/*
 * Turns a route table into the hooks that an HTTP server calls for a request: admit, handle and
 * finish. The handle hook matches the target, checks the body and then the session, and runs the
 * handler; a refusal on the way becomes the reply and the later steps do not run. The last part
 * drives the same hooks over a byte string, so it has to keep their order itself: admit on the
 * headers alone, then the body, then handle, then finish. An empty optional from handle means that
 * the handler has taken the connection.
 */
#include "frame/router.h"

#include <cstdlib>
#include <exception>

#include "api_error.h"
#include "auth/sessions.h"
#include "common/limits.h"
#include "frame/guard.h"

namespace cv {
namespace {

// Shared read-only by the requests once built. The table's match index is used directly as an
// index into `routes`, so the two must keep the same order and length; `routes` is borrowed, not
// owned.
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
  // A negative index means that no route was chosen; the status then comes from the match, and
  // only a 400 carries its reason as text.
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
      // The check's error gets the code kJsonDataError whatever it had before, so body_failure
      // cannot take it for a syntax error: a misfit is 422, unparsable text 400.
      Error e = std::move(fits).error();
      co_return body_failure(Error(e.message(), kJsonDataError));
    }
    body = std::move(*parsed);
  }
  // The context holds `req` by reference, so the request must outlive the handler's coroutine.
  RequestContext ctx{router->state, req, std::move(m.params), std::move(body), stream};
  // A HEAD reply keeps its body here: the frame sends its headers alone, with the
  // length of that body.
  co_return co_await serve_route(spec, ctx);
}

}  // namespace

Task<std::optional<http::Response>> serve_route(const RouteSpec& route, RequestContext& ctx) {
  auto user = co_await session_for(route.access, ctx.state, ctx.request);
  if (!user) co_return RouteReply(std::move(user).error()).into_response();
  ctx.user = std::move(*user);
  // Optional because RouteReply has no public default constructor; either the handler's result or
  // the catch fills it.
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

std::shared_ptr<const http::ServerHooks> build_route_service(const AppState& state,
                                                             const std::vector<RouteSpec>& routes) {
  auto router = std::make_shared<Router>();
  router->state = state;
  router->routes = &routes;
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
  // With no limit yet, a large declared length cannot fail the header parse, so the guard gets to
  // answer before the 413 does.
  parser.body_limit(boost::none);
  // Stops the parser after the headers, leaving the body bytes in `bytes` for the loop below.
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
  // A declared length of 1048577 is refused here without reading the body, while 1048576 passes. A
  // chunked body declares no length and is caught by the parser's limit in the loop.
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
      // Input has run out: a body cut short of its declared length or last chunk fails here and
      // gives nullopt.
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
  // An io_context that has run out of work stays stopped, so without this a second call on the
  // same `io` would return before the handler ran.
  io.restart();
  io.run();
  if (taken_over || !out) return std::nullopt;
  if (hooks.finish) hooks.finish(*out);
  out->prepare_payload();
  return out;
}

}  // namespace cv
