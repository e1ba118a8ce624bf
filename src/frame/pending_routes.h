// Routes of modules that are not part of this build yet. Each keeps its place and its
// access in the route table and answers 400 with a sentence saying so, after the
// frame's access check; each is removed on its own when its module lands.
#pragma once

#include "frame/route.h"

namespace cv {

inline constexpr const char* kRelayNotBuiltMessage =
    "Publishing through the relay gateway is not available in this build yet.";

// /api/proxy: GET and POST, POST /api/proxy/connection, /api/proxy/refresh and
// /api/proxy/{slot}/remove.
Task<RouteReply> proxy_overview_handler(RequestContext& ctx);
Task<RouteReply> add_proxy_rule_handler(RequestContext& ctx);
Task<RouteReply> proxy_connection_handler(RequestContext& ctx);
Task<RouteReply> proxy_refresh_handler(RequestContext& ctx);
Task<RouteReply> remove_proxy_rule_handler(RequestContext& ctx);

}  // namespace cv
