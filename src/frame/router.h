// The server hooks built over a route table (the dashboard's is in
// dashboard_routes.h): the request guard first, then the 1 MiB body limit, route
// matching on the raw path, the declared body type, the route's access (one
// authentication per request), the handler with its own clone of AppState, the
// failure reply, and the guard's response headers on every reply of an admitted
// request.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "common/http_server.h"
#include "frame/route.h"

namespace cv {

inline constexpr size_t kRequestBodyLimit = 1 << 20;

inline constexpr const char* kBodyTooLargeText = http::kBodyTooLargeText;
inline constexpr const char* kBodySyntaxText = "Failed to parse the request body as JSON";
inline constexpr const char* kBodyShapeText =
    "Failed to deserialize the JSON body into the target type";

// Serves one matched request whose body has passed the route's body type: checks the
// route's access (setting ctx.user), runs the handler and turns a failure into its
// ApiError reply. nullopt when the handler took the connection over.
Task<std::optional<http::Response>> serve_route(const RouteSpec& route, RequestContext& ctx);

// The request service over `state` (which it clones for every request) and
// `routes` (matched in their order; they must outlive the service).
std::shared_ptr<const http::ServerHooks> build_route_service(const AppState& state,
                                                             const std::vector<RouteSpec>& routes);

// Answers one request given as raw bytes the way a connection does (parse, guard,
// body limit, route, body type, handler, response headers), without a socket; the
// handler runs on `io` until it finishes. nullopt when the bytes are not one complete
// request. For the fuzzer and frame tests.
std::optional<http::Response> answer_raw_request(const http::ServerHooks& hooks,
                                                 asio::io_context& io, std::string_view bytes);

}  // namespace cv
