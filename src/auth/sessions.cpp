/*
 * Turns a request's authorization header into its caller by cutting out the token, looking up the
 * token's hash in the store and, for owner requests, testing the role on the result.
 */
#include "auth/sessions.h"

#include "common/crypto.h"
#include "store/accounts.h"

namespace cv {
namespace {

constexpr size_t kBearerHeaderLength = 71;  // the prefix and a 64-character token

}  // namespace

std::optional<std::string> bearer_token(const http::Request& request) {
  std::string value = http::header_value(request, "authorization");
  // With the 7-byte prefix, 71 leaves exactly 64 for the token; a shorter one never reaches the
  // store.
  if (value.empty() || !http::is_visible_ascii(value) || value.size() != kBearerHeaderLength ||
      !value.starts_with(kBearerPrefix))
    return std::nullopt;
  return value.substr(kBearerPrefix.size());
}

Task<Result<SessionUser>> authenticate(const AppState& state, const http::Request& request) {
  std::optional<std::string> token = bearer_token(request);
  if (!token) co_return Error(err_unauthorized());
  auto user = co_await find_session_user(state.fixed->data_dir, sha256_hex(*token));
  // A failed look-up passes on the store's error; a successful one that found no session is a 401.
  if (!user) co_return std::move(user).error();
  if (!*user) co_return Error(err_unauthorized());
  co_return std::move(**user);
}

Task<Result<SessionUser>> require_owner(const AppState& state, const http::Request& request) {
  auto user = co_await authenticate(state, request);
  if (!user) co_return std::move(user).error();
  if (!user->owner) co_return Error(err_forbidden());
  co_return std::move(*user);
}

}  // namespace cv
