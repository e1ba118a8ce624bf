// The dashboard routes that change the pairing with the account service, for the
// owner: POST /api/proxy/connection (pair or disconnect) and POST /api/proxy/refresh
// (fetch the plan and follow a changed account connection). Both hold change_lock
// for their whole run.
#pragma once

#include "frame/route.h"

namespace cv {

inline constexpr const char* kAccountUnavailableText = "Corvantis account service is unavailable.";
inline constexpr const char* kUnknownConnectionActionText = "Unknown connection action.";
inline constexpr const char* kConnectionRefusedText =
    "Could not update the connection. Refresh and try again.";

// The body of POST /api/proxy/connection: "action" text, required; "connection"
// text or null, optional; other keys ignored.
extern const BodyType kConnectionChangeBody;

// Forwards the change to the account service and answers with its JSON reply; after
// an accepted "disconnect" every rule is removed, the binding emptied and the plan
// cleared.
Task<RouteReply> proxy_connection_handler(RequestContext& ctx);
// Fetches the plan; when its connection differs from the stored binding, every rule
// is removed and the new binding stored. {"ok": true}; a failure clears the plan.
Task<RouteReply> proxy_refresh_handler(RequestContext& ctx);

}  // namespace cv
