// ApiError: the failure of every dashboard HTTP handler, answered as
// {"error": message} with its status.
#pragma once

#include <cstdint>
#include <string>

#include "common/http_server.h"
#include "common/result.h"

namespace cv {

struct ApiError {
  std::string message;
  uint16_t status = 400;

  // As an Error whose code is the HTTP status, so handlers can return it through
  // Result<T>; api_error_from turns it back.
  operator Error() const { return Error(message, status); }
};

ApiError err_unauthorized();                    // 401
ApiError err_bad_request(std::string message);  // 400
ApiError err_rate_limited();                    // 429
ApiError err_not_found();                       // 404
ApiError err_forbidden();                       // 403

// Any failure as an ApiError: an error tagged with an HTTP status (400..599) keeps
// it, every other one becomes 400; the message is the outermost text only.
ApiError api_error_from(const Error& error);
// The reply: the status, "application/json", body {"error": message}.
http::Response api_error_response(const ApiError& error);

inline constexpr const char* kUnauthorizedMessage =
    "Please sign in with your local username and password.";
inline constexpr const char* kForbiddenMessage = "You do not have access to this operation.";
inline constexpr const char* kNotFoundMessage = "This resource does not exist.";
inline constexpr const char* kRateLimitedMessage = "Too many requests. Try again in a minute.";

}  // namespace cv
