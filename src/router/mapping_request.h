// What a publication asks of the home router: the local socket address to forward
// to, the internet port and protocol, and how strictly the port must be kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace cv {

// A socket address as the router sees it.
struct RouterEndpoint {
  boost::asio::ip::address address;
  uint16_t port = 0;
};

// Seams for tests, defaults in the service: where the SSDP search goes instead of
// the multicast group, the PCP/NAT-PMP gateway instead of the routing table's, and
// whether PCP is left out of the probe (so that a router speaking both is driven
// through NAT-PMP).
struct RouterSeams {
  std::optional<boost::asio::ip::udp::endpoint> ssdp_target;
  std::optional<boost::asio::ip::address_v4> pcp_gateway;
  uint16_t pcp_port = 5351;
  bool natpmp_only = false;
};

struct RouterMappingRequest {
  RouterEndpoint local;      // the public listener: bind address and listening port
  uint16_t external = 0;     // the internet port to forward
  std::string protocol;      // "tcp" or "udp"
  std::string description;   // "Corvantis-{id}"
  bool exact_port = false;   // true for dashboards: no other external port will do
};

// The seams acquisition uses in this process (the defaults in the service).
const RouterSeams& router_seams();
// For tests only: the same, writable.
RouterSeams& mutable_router_seams();

}  // namespace cv
