// Signing in and creating accounts: the checks in their fixed order, the hashing
// permits, the attempt window and the store writes. Errors carry their HTTP status
// as code (see api_error_from); a success is the new session's token.
#pragma once

#include <string>

#include "app_state.h"
#include "common/http_server.h"
#include "common/json.h"
#include "common/runtime.h"

namespace cv {

// The body of /api/login and /api/account.
struct Credential {
  std::string username;
  std::string password;
  std::string token;  // the setup key or the invitation; "" when absent
};
Result<Credential> read_credential(const Json& body);

// Sign-in: length checks, the attempt window of the request's side (edge or direct),
// a hashing permit, the verification (a name without a user is verified against the
// decoy too) and a new session.
Task<Result<std::string>> sign_in(const AppState& state, const http::Request& request,
                                  const Credential& credential);

// Account creation: the first owner through the setup key (only from this machine),
// members through an unexpired invitation.
Task<Result<std::string>> create_account(const AppState& state, const http::Request& request,
                                         const Credential& credential);

}  // namespace cv
