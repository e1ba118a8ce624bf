// What publications hold on the home router: one mapping per publication with
// automatic routing (a UPnP IGD port mapping or IPv6 pinhole, or a PCP/NAT-PMP
// lease), acquired by activation, renewed by the monitor and released at teardown.
// UPnP is tried first; IPv4 falls back to PCP/NAT-PMP when no UPnP gateway answers
// within 3 s or its ownership check does not finish within 4 s. The callers bound
// acquisition (16 s), renewal (8 s) and release (6 s) on top.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/result.h"
#include "common/runtime.h"
#include "router/mapping_request.h"
#include "router/pcp_natpmp.h"
#include "router/upnp.h"

namespace cv {

inline constexpr const char* kIpv6SamePortText = "IPv6 requires the same host and internet port.";
inline constexpr const char* kNoIpv6FirewallText =
    "The router does not advertise an IPv6 firewall service. Allow this address and port in its "
    "IPv6 firewall.";
inline constexpr const char* kLeaseUnavailableText = "Router lease unavailable";

// An IPv4 port mapping made with AddPortMapping.
struct UpnpPort {
  UpnpGateway gateway;
  RouterEndpoint local;
  std::string description;
  uint16_t external = 0;
  std::string protocol;
};

// An IPv6 inbound pinhole made with AddPinhole.
struct UpnpPinhole {
  UpnpGateway gateway;
  RouterEndpoint local;
  uint16_t unique_id = 0;
};

// A lease held by our PCP/NAT-PMP client; its external address is the client's.
struct PcpNatPmpLease {
  std::shared_ptr<PcpNatPmpClient> client;
};

// What is held on the router for one publication; never stored.
struct RouterMapping {
  std::variant<UpnpPort, UpnpPinhole, PcpNatPmpLease> held;
};

// Acquires the mapping, or fails with the sentence the user reads.
Task<Result<std::shared_ptr<RouterMapping>>> acquire_router_mapping(RouterMappingRequest request);
// Renews the mapping and gives its public socket address.
Task<Result<RouterEndpoint>> refresh_router_mapping(std::shared_ptr<RouterMapping> mapping);
// The socket address at which the internet reaches the publication.
Task<Result<RouterEndpoint>> mapping_public_address(std::shared_ptr<RouterMapping> mapping);
// When the mapping must be renewed next for the router to keep it: before half the
// lifetime a PCP/NAT-PMP gateway granted has passed since it was obtained or last
// renewed; nullopt for UPnP mappings, whose 180 s leases the monitor's regular passes
// renew in time.
std::optional<std::chrono::steady_clock::time_point> router_mapping_renew_by(
    const RouterMapping& mapping);
// Removes what the mapping holds on the router; never another client's mapping.
Task<Status> release_router_mapping(std::shared_ptr<RouterMapping> mapping);
// The release under the teardown's 6 s limit, its outcome ignored: for the monitor,
// the removal and a failed activation, none of which may wait on the router longer.
Task<void> release_router_mapping_bounded(std::shared_ptr<RouterMapping> mapping);

}  // namespace cv
