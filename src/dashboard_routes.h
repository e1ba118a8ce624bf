// The dashboard's route table: every method route with its access and body type, in
// matching order, joined to the handler modules here so that the frame depends on
// none of them.
#pragma once

#include <memory>
#include <vector>

#include "app_state.h"
#include "frame/route.h"
#include "frame/router.h"

namespace cv {

// Every dashboard route with its access, in the order they are matched.
const std::vector<RouteSpec>& dashboard_routes();

// The route that `handler` serves (the first, when it serves several). For tests that
// call one route without a connection.
const RouteSpec& route_of(RouteHandler handler);

// The dashboard's request service over `state` (see build_route_service).
std::shared_ptr<const http::ServerHooks> build_router(const AppState& state);

}  // namespace cv
