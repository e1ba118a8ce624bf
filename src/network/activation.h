// Bringing one stored publication to life: the public listener, the probe of the
// local target, the router mapping, the HTTPS edge, the host firewall rule, the relay
// and the monitor, registered in `running_publications`. The caller holds
// `change_lock`. On failure nothing of the publication is left running or held.
#pragma once

#include <string>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"
#include "network/rule.h"

namespace cv {

inline constexpr const char* kBindFailedText =
    "Cannot bind this port. Check the interface, port permissions and other services.";
inline constexpr const char* kTargetSilentText = "Local service did not respond";
inline constexpr const char* kRouterSilentText =
    "The router did not respond. Set a manual rule in your router.";
inline constexpr const char* kPrivateWanText =
    "The router returned a private WAN address. Check the upstream router or ask your ISP for "
    "a public address.";

// The description of a publication's router mapping: "Corvantis-{id}".
std::string mapping_description(const std::string& id);

Task<Status> activate_publication(AppState state, std::string id, Rule rule);

}  // namespace cv
