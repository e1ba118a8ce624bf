// The listen session of a proxy rule: one long-running task per stored rule that asks
// the account service for the plan, checks that the rule still belongs to the current
// account connection, opens the rule's listen socket on the relay gateway and starts
// one flow for every relayed connection the gateway announces (at most 64 at once).
// When an attempt fails the session records why in the rule's live status, waits 8 s
// and starts over; it never gives up by itself and ends only when it is aborted (the
// rule is removed). The session never sends anything on the listen socket.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app_state.h"
#include "common/cancel.h"
#include "common/json.h"
#include "common/runtime.h"
#include "proxy/resource.h"

namespace cv {

inline constexpr const char* kAccountConnectionChangedText = "Account connection changed";
inline constexpr const char* kMissingRelayText = "Missing relay";
inline constexpr const char* kRelayDisconnectedText = "Relay disconnected";
inline constexpr const char* kOfflinePrefix = "Offline \u00b7 ";
inline constexpr size_t kFlowsPerRule = 64;

// The live status of one rule, replaced whole at every change: {"state":
// "Connecting"}, {"state": "Connected", "host": …, "port": …} or {"state": "Offline · "
// + reason}. Shared by the session, which sets it, and the rule listing, which copies
// it; the lock is held only for one replacement or copy.
class ProxyStatus {
 public:
  explicit ProxyStatus(Json value) : value_(std::move(value)) {}
  void set(Json value);
  Json snapshot() const;

 private:
  mutable std::mutex mu_;
  Json value_;
};

Json connecting_status();
Json connected_status(const std::string& host, const Json& port);
Json offline_status(std::string_view reason);

// The proxy_tasks entry of a rule: the session task's handles and its live status.
struct ProxySession {
  CancellationToken abort;                // cancelling it ends the session and its flows
  CancellationToken ended;                // cancelled once the session task has ended
  std::shared_ptr<ProxyStatus> status;
};

// "/v1/listen/{slot}/{protocol}".
std::string listen_path(uint8_t slot, std::string_view protocol);

// Starts the listen session of `slot` and registers it in proxy_tasks with the
// status {"state": "Connecting"}; does nothing when the slot already has an entry.
// Callers hold change_lock. Nothing waits for the session task.
Task<void> start_proxy_session(AppState state, uint8_t slot, Resource resource, std::string key);

// The session task: attempts with an 8 s pause between them, until `abort` fires.
// Run it on a strand of its own; start_proxy_session does.
Task<void> run_proxy_session(AppState state, Resource resource, std::string key,
                             std::shared_ptr<ProxyStatus> status, uint8_t slot,
                             CancellationToken abort);

// Aborts the session task of `session` (with all its flows) and waits until it has
// ended. The caller has already removed the entry from proxy_tasks.
Task<void> abort_proxy_session(std::shared_ptr<ProxySession> session);

// Takes `slot`'s entry out of proxy_tasks and aborts and awaits its session, the
// registry's lock held throughout so no listing shows it half gone; nothing when the
// slot has no entry.
Task<void> end_proxy_session(AppState state, uint8_t slot);

// A copy of the session's live status (one of the three status shapes).
Json proxy_status_snapshot(const ProxySession& session);

}  // namespace cv
