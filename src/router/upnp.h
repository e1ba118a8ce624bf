// The UPnP IGD side of router mapping, on miniupnpc: discovery of the gateway on the
// LAN interface, the WANIPConnection actions for IPv4 port mappings (with the
// ownership check that keeps us off other devices' mappings) and the
// WANIPv6FirewallControl actions for IPv6 pinholes. Every request runs on the
// long-job pool and is given up when the awaiting operation is cancelled (the
// callers' time limits), and after `router_request` at the latest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "common/limits.h"
#include "common/result.h"
#include "common/runtime.h"
#include "router/mapping_request.h"
#include "router/upnp_errors.h"

namespace cv {

inline constexpr const char* kForeignMappingText =
    "That router port already belongs to another service.";
inline constexpr const char* kTooManyMappingsText =
    "The router has too many mappings to verify ownership.";
// The lease asked for every port mapping and pinhole, in seconds.
inline constexpr uint32_t kUpnpLeaseSeconds = 180;

// The device found by discovery: its WANIPConnection (or WANPPPConnection) control
// endpoint and, when listed, its WANIPv6FirewallControl endpoint.
struct UpnpGateway {
  std::string control_url;
  std::string service_type;
  std::string firewall_url;  // "" when the device does not list the service
  std::string firewall_service_type;
};

// Searches for an Internet Gateway Device from `local`'s interface (IPv4 or IPv6
// multicast by its family) and reads the first valid description; nullopt when none
// answered within `limit`. Replies are de-duplicated by their location.
Task<std::optional<UpnpGateway>> discover_upnp_gateway(boost::asio::ip::address local, Millis limit,
                                                       RouterSeams seams = {});

enum class PortOwnership { NotMapped, MappedByUs };

// Reads the gateway's port mappings (indexes 0 to 255) for the entry of
// (external, protocol): absent, ours (same description, internal port and client),
// or someone else's (kForeignMappingText).
Task<Result<PortOwnership>> verify_router_port_ownership(UpnpGateway gateway, RouterEndpoint local,
                                                         std::string description,
                                                         uint16_t external, std::string protocol);

Task<Status> upnp_add_port_mapping(UpnpGateway gateway, RouterEndpoint local,
                                   std::string description, uint16_t external,
                                   std::string protocol);
Task<Status> upnp_delete_port_mapping(UpnpGateway gateway, uint16_t external, std::string protocol);
// NewExternalIPAddress, read as an IPv4 or IPv6 address.
Task<Result<boost::asio::ip::address>> upnp_external_address(UpnpGateway gateway);

// The pinhole's UniqueID.
Task<Result<uint16_t>> upnp_add_pinhole(UpnpGateway gateway, RouterEndpoint local,
                                        std::string protocol);
Task<Status> upnp_update_pinhole(UpnpGateway gateway, uint16_t unique_id);
Task<Status> upnp_delete_pinhole(UpnpGateway gateway, uint16_t unique_id);

}  // namespace cv
