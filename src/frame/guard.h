// The request guard every dashboard request passes first. It tells a direct request
// on the loopback address from one forwarded by the HTTPS edge (marked with the
// headers x-corvantis-edge and x-corvantis-authority) and refuses requests that name
// another host, come from a foreign page, impersonate the edge, ask the edge for the
// instance proof, or POST something other than JSON.
#pragma once

#include <optional>

#include "app_state.h"
#include "common/http_server.h"

namespace cv {

inline constexpr const char* kExpectedJsonMessage = "Expected a JSON request.";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// Checks the request header (the body is not read): nullopt when the request may go
// on, else the ApiError reply that ends it (403, or 400 "Expected a JSON request.").
// Refusals carry none of the guard's response headers.
std::optional<http::Response> guard_dashboard_request(const AppState& state,
                                                      const http::Request& request);

// Sets the five security headers on a response of a request that passed the guard
// (replacing values of the same name), handlers' and framework replies alike.
void add_guard_response_headers(http::Response& response);

}  // namespace cv
