// The source address this host uses towards a destination, as the system's routing
// and source-address selection pick it, with one correction for IPv6: where privacy
// extensions are on (macOS's default, Linux with use_tempaddr=2) the system prefers a
// temporary address that expires within days, so a publication stored with it
// would soon point at nothing. The stable (public, non-temporary) address of the same
// interface is taken instead.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"

namespace cv::os {

// Connects a UDP socket bound to the unspecified address of `destination`'s family
// (port 0) to destination:port (nothing is sent) and returns the socket's local
// address. For IPv6 the stable address is preferred: on Linux through
// IPV6_ADDR_PREFERENCES (IPV6_PREFER_SRC_PUBLIC) on that socket; on macOS a temporary
// address the system picked is replaced by a valid non-temporary address of the
// same interface in the same prefix, found through the address flags, when there is
// one. The portable branch on other systems keeps the system's pick. Any failure (no
// route, no address of that family) is an error.
Result<boost::asio::ip::address> source_address_towards(const boost::asio::ip::address& destination,
                                                        uint16_t port);

}  // namespace cv::os
