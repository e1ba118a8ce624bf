// The account routes: sign-in, account creation, sign-out, invitations and the
// member list.
#pragma once

#include "common/runtime.h"
#include "frame/route.h"

namespace cv {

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
