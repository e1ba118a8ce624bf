// The live state of running publications: the status object shared by activation,
// the monitor and the listing, and the `running_publications` registry entry.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/json.h"

namespace cv {

// Live status texts.
inline constexpr const char* kStatusExternalUnverified =
    "Unverified. Test from another internet connection.";
inline constexpr const char* kStatusHostRuleInstalled = "Host rule installed";
inline constexpr const char* kStatusExistingFirewall = "Using existing host firewall";
inline constexpr const char* kStatusWaitingCertificate = "Waiting for a trusted certificate";
inline constexpr const char* kStatusLeaseUnavailable =
    "Lease unavailable. Remove this rule and retry.";
inline constexpr const char* kStatusAwaitingCertificate =
    "Awaiting certificate. Check external TCP 443 and DNS.";
inline constexpr const char* kStatusHttpsStopped = "HTTPS stopped. Remove the rule and retry.";
inline constexpr const char* kStatusClosed = "Closed";
inline constexpr const char* kStatusHostRuleRemoved = "Host rule removed";
inline constexpr const char* kStatusFirewallPending =
    "Firewall cleanup pending. Remove this rule to retry.";

// The five text keys of one running publication (host, firewall, router, external,
// tls), behind a lock held only for one read or one update.
class PublicationStatus {
 public:
  PublicationStatus(std::string host, std::string firewall, std::string router,
                    std::string tls);
  // Replaces one key's text.
  void set(std::string_view key, std::string value);
  std::string get(std::string_view key) const;
  // A copy of the whole object (written in byte order: external, firewall, host,
  // router, tls).
  JsonMap snapshot() const;

 private:
  mutable std::mutex mu_;
  JsonMap value_;
};

// Completes once its task has ended; whoever removes a registry entry cancels the
// publication token, then awaits this.
class TaskDone {
 public:
  void mark() const { signal_.cancel(); }
  bool done() const { return signal_.cancelled(); }
  Task<void> wait() const { return signal_.wait(); }

 private:
  CancellationToken signal_;
};

// The registry entry of an active publication.
struct RunningPublication {
  CancellationToken token;                   // cancelling it stops the monitor and relay
  std::shared_ptr<TaskDone> monitor;         // the monitor task's end
  std::shared_ptr<PublicationStatus> status;
};

}  // namespace cv
