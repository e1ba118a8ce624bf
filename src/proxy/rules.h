// Proxy rules: one local port published through the relay gateway per slot (0-31),
// each stored in proxy_rules and kept reachable by a listen session registered under
// its slot in AppState::proxy_tasks. This module holds the validation every rule
// passes before it is stored or resumed, and the removal that also stops the session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "proxy/resource.h"
#include "store/proxy_rules.h"

namespace cv {

inline constexpr const char* kProxyProtocolText = "Choose TCP or UDP.";
inline constexpr const char* kProxyServicePortText =
    "Choose an unreserved local service port above 1023.";
inline constexpr const char* kProxyProjectPortText = "Select an existing project port.";
inline constexpr const char* kProxyRefreshFirstText =
    "Refresh your Corvantis account connection first.";
inline constexpr const char* kProxyDuplicateText = "This port already has a proxy.";
inline constexpr const char* kProxySlotsFullText = "All ports in this plan are in use.";

// Slots 0 to kProxySlots - 1 are used.
inline constexpr int kProxySlots = 32;

// Checks, in this order: the protocol is "tcp" or "udp"; a local service port is
// 1024 or above and not reserved (the dashboard port, 18741-18745, 2019, 2375, 2376,
// 32000-32999); a project port exists with that host port and protocol (a store
// failure ends the check with the store's message).
Task<Status> validate_proxy_rule(const AppState& state, const Resource& resource);

// Whether a rule has the same project (both none, or equal), target and protocol.
bool proxy_rule_exists(const std::vector<ProxyRule>& rules, const Resource& resource);

// The smallest slot from 0 to 31 that no rule uses; none when all are taken.
std::optional<uint8_t> free_proxy_slot(const std::vector<ProxyRule>& rules);

// Deletes the row of `slot` (a missing row is no error), then takes the slot's
// session out of proxy_tasks, aborts it and waits for its end, holding the registry
// lock meanwhile. A store failure is returned before the session is touched.
// Callers hold change_lock.
Task<Status> remove_proxy_rule(AppState state, uint8_t slot);

// remove_proxy_rule for every stored rule in slot order (only those of `project`
// when given); the first failure ends it, and what was removed stays removed.
// Callers hold change_lock.
Task<Status> remove_proxy_rules(AppState state, std::optional<std::string> project = {});

// The rule views of GET /api/proxy, in the given order: {"slot", "resource",
// "status"}, the status a copy of the slot's live status, or null without a session.
// The caller holds the registry lock.
Json proxy_slot_views(const std::vector<ProxyRule>& rules,
                      const Registry<uint8_t, ProxySession>& registry);

// Start-up: under change_lock, a listen session for every stored rule that still
// passes validation, in slot order. Without rules proxy.key is not read or created;
// an unreadable store or key file starts none.
Task<void> resume_proxy_rules(AppState state);

}  // namespace cv
