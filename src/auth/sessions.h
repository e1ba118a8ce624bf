// Bearer sessions: who is calling. A request is authenticated by the header
// "Authorization: Bearer <64-character token>" naming an unexpired session; the
// look-up is a store job, so both checks are awaited.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api_error.h"
#include "app_state.h"
#include "common/http_server.h"
#include "common/runtime.h"
#include "auth/session_user.h"

namespace cv {

inline constexpr std::string_view kBearerPrefix = "Bearer ";

// The header's 64-character token when it is exactly "Bearer " and 64 visible bytes.
std::optional<std::string> bearer_token(const http::Request& request);

// The caller of a valid bearer session (401 otherwise; 400 for store failures).
// Errors carry their HTTP status as code (see api_error_from).
Task<Result<SessionUser>> authenticate(const AppState& state, const http::Request& request);
// authenticate, then 403 unless the caller is the owner.
Task<Result<SessionUser>> require_owner(const AppState& state, const http::Request& request);

}  // namespace cv
