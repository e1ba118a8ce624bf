// What publications ask of the home router: one mapping per publication with
// automatic routing (a UPnP IGD port mapping or IPv6 pinhole, or a PCP/NAT-PMP
// lease), acquired by activation, renewed by the monitor and released at teardown.
// Every call bounds its own time; the callers add their own limits on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "common/runtime.h"

namespace cv {

struct RouterMapping;  // what is held on the router; defined by the router module

// A socket address as the router sees it.
struct RouterEndpoint {
  boost::asio::ip::address address;
  uint16_t port = 0;
};

struct RouterMappingRequest {
  RouterEndpoint local;      // the public listener: bind address and listening port
  uint16_t external = 0;     // the internet port to forward
  std::string protocol;      // "tcp" or "udp"
  std::string description;   // "Corvantis-{id}"
  bool exact_port = false;   // true for dashboards: no other external port will do
};

Task<Result<std::shared_ptr<RouterMapping>>> acquire_router_mapping(RouterMappingRequest request);
// Renews the mapping and gives its public socket address.
Task<Result<RouterEndpoint>> refresh_router_mapping(std::shared_ptr<RouterMapping> mapping);
// The mapping's public socket address as last known.
Result<RouterEndpoint> mapping_public_address(const RouterMapping& mapping);
// Removes the mapping from the router (bounded by its own steps; failures ignored).
Task<void> release_router_mapping(std::shared_ptr<RouterMapping> mapping);

}  // namespace cv
