/*
 * Maps the account and session requests onto coroutines that do the real work, and turns their
 * results into JSON replies. Each handler awaits one operation and passes its error on unchanged,
 * so status codes are decided further down. Login and account creation read the same body and both
 * answer with a session token.
 */
#include "auth/routes.h"

#include <string>
#include <utility>

#include "api_error.h"
#include "auth/accounts.h"
#include "auth/sessions.h"
#include "common/crypto.h"
#include "common/json.h"
#include "store/accounts.h"

namespace cv {
namespace {

// Uses the same reader as the handlers, so both accept the same bodies.
Status check_credential(const Json& body) {
  auto c = read_credential(body);
  if (!c) return std::move(c).error();
  return {};
}

http::Response token_reply(const char* key, const std::string& token) {
  JsonMap body = {{key, token}};
  return http::json_response(200, to_compact(body));
}

}  // namespace

const BodyType kCredentialBody{"struct Credential", &check_credential};

Task<RouteReply> post_login(RequestContext& ctx) {
  auto cred = read_credential(ctx.body);
  if (!cred) co_return cred.error();
  auto token = co_await sign_in(ctx.state, ctx.request, *cred);
  if (!token) co_return token.error();
  co_return token_reply("token", *token);
}

Task<RouteReply> post_account(RequestContext& ctx) {
  auto cred = read_credential(ctx.body);
  if (!cred) co_return cred.error();
  auto token = co_await create_account(ctx.state, ctx.request, *cred);
  if (!token) co_return token.error();
  co_return token_reply("token", *token);
}

Task<RouteReply> post_logout(RequestContext& ctx) {
  std::string value = http::header_value(ctx.request, "authorization");
  // Without a usable header nothing is deleted and the reply is still 200.
  if (!value.empty() && http::is_visible_ascii(value) && value.starts_with(kBearerPrefix)) {
    // end_session is given the hash, never the plain token.
    Status ended = co_await end_session(ctx.state.fixed->data_dir,
                                        sha256_hex(value.substr(kBearerPrefix.size())));
    if (!ended) co_return ended.error();
  }
  co_return http::json_response(200, "{}");
}

// The reply carries the invitation under "invite", not "token".
Task<RouteReply> post_invite(RequestContext& ctx) {
  auto token = co_await store_invite(ctx.state.fixed->data_dir);
  if (!token) co_return token.error();
  co_return token_reply("invite", *token);
}

Task<RouteReply> get_members(RequestContext& ctx) {
  auto members = co_await list_members(ctx.state.fixed->data_dir);
  if (!members) co_return members.error();
  co_return http::json_response(200, to_compact(*members));
}

}  // namespace cv
