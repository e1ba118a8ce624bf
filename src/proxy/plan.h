// The account service's plan: which relay gateway this installation uses and which
// account connection it is paired with. Every plan request goes through the one
// account-service HTTP client (account_client.h) and, when it succeeds, replaces
// AppState::relay_plan.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/url/url.hpp>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "common/cancel.h"

namespace cv {

// The setting that names the account connection the stored proxy rules belong to.
inline constexpr const char* kProxyBindingSetting = "proxy-binding";

inline constexpr const char* kProxyNotConfiguredText =
    "The relay service is not configured for this build.";
inline constexpr const char* kProxyUnreachableText = "The billing service could not be reached.";

// The plan reply as the system reads it: each key may be absent or null; other keys
// are ignored.
struct Plan {
  std::optional<std::string> gateway;     // origin URL of the relay gateway
  std::optional<std::string> account;     // label of the paired account
  std::optional<std::string> connection;  // this installation's account connection

  bool operator==(const Plan&) const = default;
};

// Reads a plan from the reply body: a JSON object whose three keys, when present and
// not null, are text (the JSON parser's message otherwise).
Result<Plan> parse_plan(std::string_view body);

// The plan's gateway checked as an origin: plain HTTP (on a loopback host) only when
// the account service `origin` itself is plain HTTP; none when the plan names none.
Result<std::optional<boost::urls::url>> plan_gateway(const Plan& plan,
                                                     const boost::urls::url& origin);

// What the dashboard sees of a plan: {"account": …, "connection": …}, never the gateway.
Json plan_json(const Plan& plan);

// One plan request with the installation's `key` (the proxy.key text) as bearer
// credential: POST <origin>/api/local-proxy/entitlement, the reply read as a Plan and
// its gateway checked with parse_proxy_origin (plain HTTP only beside a plain-HTTP
// loopback origin). On success relay_plan is replaced with plan_json(plan), unless a
// request started later has already replaced it or relay_plan was cleared since this
// one started, and the plan comes back with its gateway URL (none when the plan names
// none); a failure leaves relay_plan as it was. A reply body above the reply-body
// limit counts as no reply. Cancelling `cancel` ends the request at once, and its
// reply, should one come, changes nothing.
struct FetchedPlan {
  Plan plan;
  std::optional<boost::urls::url> gateway;
};
Task<Result<FetchedPlan>> fetch_proxy_plan(AppState state, std::string key,
                                           CancellationToken cancel = CancellationToken());

// The proxy.key text (64 hex characters), created when missing; a store job.
Task<Result<std::string>> load_proxy_key(const AppState& state);

// Clears relay_plan (a disconnect, a failed refresh); the reply of any plan request
// started before it is dropped.
void clear_relay_plan(const AppState& state);

}  // namespace cv
