// Two read-only answers of the dashboard: the instance proof that lets the launcher
// tell its own service from another program on the port, and the overview that the
// web client asks for first.
#pragma once

#include <optional>

#include "frame/route.h"

namespace cv {

// GET /instance/{nonce}: for a 64-byte nonce, the hex HMAC-SHA256 of the nonce keyed
// with the text of instance.key; an empty body for any other length (status 200).
Task<RouteReply> get_instance_proof(RequestContext& ctx);

// GET /api/overview: {"claimed"} for everybody; with an "authorization" header the
// session must be valid (no fall-back to the anonymous answer) and adds "runtime"
// and "user"; the owner also gets "machine", "step" and "config".
Task<RouteReply> get_overview(RequestContext& ctx);

}  // namespace cv
