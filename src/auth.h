// Local accounts and sessions: first-owner setup, invitations, sign-in with the
// attempt window and hashing permits, bearer sessions, logout and members.
#pragma once

#include <string>

#include "api_error.h"
#include "app_state.h"
#include "auth/session_user.h"
#include "common/http_server.h"
#include "frame/route.h"
#include "store/database.h"

namespace cv {

// The caller of a valid bearer session (401 otherwise; 400 for store failures).
// Errors carry their HTTP status as code (see api_error_from).
Result<SessionUser> authenticate(const AppState& state, const http::Request& request);
// authenticate, then 403 unless the caller is the owner.
Result<SessionUser> require_owner(const AppState& state, const http::Request& request);

// Creates a session on the caller's connection (inside its transaction); the token.
Result<std::string> create_session(Db& db, const std::string& user_id);

// Argon2id (m=19456 KiB, t=2, p=1, 16-byte salt, 32-byte hash) as a PHC string.
Result<std::string> hash_password(const std::string& password);
// False on a parse failure or mismatch.
bool verify_password_blocking(const std::string& phc, const std::string& password);

// The body type of /api/login and /api/account.
extern const BodyType kCredentialBody;

// Route handlers. post_invite and get_members are owner routes: the frame has checked
// the session before they run.
Task<RouteReply> post_login(RequestContext& ctx);
Task<RouteReply> post_account(RequestContext& ctx);
Task<RouteReply> post_logout(RequestContext& ctx);
Task<RouteReply> post_invite(RequestContext& ctx);
Task<RouteReply> get_members(RequestContext& ctx);

}  // namespace cv
