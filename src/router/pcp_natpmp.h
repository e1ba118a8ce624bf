// Our PCP/NAT-PMP client: one per lease. It finds the default gateway in the routing
// table, probes which of the two protocols the gateway answers, obtains and renews
// one mapping for a local port, reports the mapping's external address and gives the
// mapping up. Only replies from the gateway's address and port 5351 that answer the
// outstanding request (nonce for PCP, opcode, protocol and internal port) are taken;
// requests are sent again after 250 ms, doubling, until each call's limit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/limits.h"
#include "common/result.h"
#include "common/runtime.h"
#include "router/mapping_request.h"
#include "router/pcp_natpmp_wire.h"

namespace cv {

inline constexpr const char* kPcpUnadvertisedText =
    "The router did not advertise PCP or NAT-PMP. Enable automatic mapping for this machine or "
    "choose manual routing.";
inline constexpr const char* kPcpUnavailableText =
    "Automatic mapping is unavailable for this port. Choose manual routing and enter the "
    "displayed rule in your router.";
inline constexpr const char* kPcpCleanupTimedOutText = "Router lease cleanup timed out";
inline constexpr const char* kPcpStillActiveText = "The router mapping is still active.";

// Which protocols the gateway answered in a probe.
struct PcpNatPmpProbe {
  bool pcp = false;
  bool natpmp = false;
};

class PcpNatPmpClient {
 public:
  // A client for mappings of `protocol` ("tcp" or "udp") to `local` (the source of
  // its requests; an unspecified address lets the routing table choose), talking to
  // `gateway` (address and port 5351). Holds no mapping yet. With `natpmp_only`
  // its probe leaves PCP out.
  static Result<std::shared_ptr<PcpNatPmpClient>> create(asio::any_io_executor ex,
                                                         boost::asio::ip::address_v4 local,
                                                         const std::string& protocol,
                                                         boost::asio::ip::udp::endpoint gateway,
                                                         bool natpmp_only = false);
  ~PcpNatPmpClient();

  // Asks the gateway which protocols it speaks; an error when neither answered
  // within `limit`.
  Task<Result<PcpNatPmpProbe>> probe(Millis limit);
  // Obtains, or renews, the mapping of `internal_port` (suggesting `external` as its
  // external port) and waits for the gateway's answer within `limit`. Uses PCP when
  // the last probe found it, else NAT-PMP. On failure the client holds no address.
  Task<Status> procure(uint16_t internal_port, uint16_t external, Millis limit);
  // procure() again for the port it was last given, asking to keep the external port.
  Task<Status> renew(Millis limit);
  // Gives the mapping up on the gateway. An error when the gateway did not answer
  // within `limit` (the address is then kept) or refused (likewise).
  Task<Status> deactivate(Millis limit);
  // The mapping's external address and port, when one is held.
  std::optional<RouterEndpoint> external_address() const { return external_; }
  // When the mapping is due for renewal: a little before half the lifetime the gateway
  // granted (7/16 of it), counted from the first sending of the request that obtained
  // it, so that a renewal sent a little late still reaches the gateway before half
  // the lifetime has passed there. nullopt while no mapping is held.
  std::optional<std::chrono::steady_clock::time_point> renew_by() const { return renew_by_; }

  struct Impl;

 private:
  explicit PcpNatPmpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<RouterEndpoint> external_;
  std::optional<std::chrono::steady_clock::time_point> renew_by_;
};

// Acquisition of a lease from the default gateway of the routing table (or the
// seams' gateway): probe (2 s), the mapping, and its first external address (6 s);
// with `exact_port`, a lease on another external port is given up and refused.
Task<Result<std::shared_ptr<PcpNatPmpClient>>> acquire_pcp_natpmp_lease(
    RouterEndpoint local, const std::string& protocol, uint16_t external, bool exact_port,
    RouterSeams seams = {});

// Gives the lease up; "Router lease cleanup timed out" when the gateway does not
// answer within 5 s, "The router mapping is still active." when it keeps it.
Task<Status> release_pcp_natpmp_lease(std::shared_ptr<PcpNatPmpClient> client);

}  // namespace cv
