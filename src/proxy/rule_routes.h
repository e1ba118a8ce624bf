// The dashboard routes of the proxy rules, all for the owner: GET /api/proxy (the
// relay overview: account page link, rules with their live status, the last plan),
// POST /api/proxy (add a rule, body Resource) and POST /api/proxy/{slot}/remove.
#pragma once

#include "frame/route.h"

namespace cv {

// {"billing": link or null, "rules": [views in slot order], "plan": plan or null}.
Task<RouteReply> proxy_overview_handler(RequestContext& ctx);
// Validates, checks the plan's account connection against the stored binding, takes
// the smallest free slot, stores the rule and starts its session; {"slot": n}.
Task<RouteReply> add_proxy_rule_handler(RequestContext& ctx);
// Removes the rule of the slot and stops its session; {"ok": true} also for a free slot.
Task<RouteReply> remove_proxy_rule_handler(RequestContext& ctx);

}  // namespace cv
