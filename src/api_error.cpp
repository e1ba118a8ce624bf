/*
 * Builds the dashboard's error values and turns them into JSON replies, with api_error_from
 * recovering the HTTP status from an Error's code.
 */
#include "api_error.h"

#include "common/json.h"

namespace cv {

ApiError err_unauthorized() { return {kUnauthorizedMessage, 401}; }
ApiError err_bad_request(std::string message) { return {std::move(message), 400}; }
ApiError err_rate_limited() { return {kRateLimitedMessage, 429}; }
ApiError err_not_found() { return {kNotFoundMessage, 404}; }
ApiError err_forbidden() { return {kForbiddenMessage, 403}; }

ApiError api_error_from(const Error& error) {
  int code = error.code();
  // The range test comes before the narrowing, which would otherwise turn 65940 into 404.
  uint16_t status = code >= 400 && code <= 599 ? static_cast<uint16_t>(code) : 400;
  return {error.message(), status};
}

http::Response api_error_response(const ApiError& error) {
  JsonMap body = {{"error", error.message}};
  return http::json_response(error.status, to_compact(body));
}

}  // namespace cv
