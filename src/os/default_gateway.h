// The IPv4 default gateway of this host, read from its routing table: the router
// that PCP and NAT-PMP requests go to.
#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include "common/result.h"

namespace cv {

// The gateway of the IPv4 default route (the first one when there are several), or
// an error when the host has no default route or the table cannot be read.
Result<boost::asio::ip::address_v4> default_gateway_v4();

}  // namespace cv
