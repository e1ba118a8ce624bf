// Whether a name or an address can be reached from the internet. Pure predicates:
// no name lookup, no allocation, no failure.
#pragma once

#include <netinet/in.h>

#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace cv {

// A globally usable IPv4 unicast address: outside this network, private, shared
// (CGNAT), loopback, link-local, documentation, multicast and reserved ranges.
bool is_public_ip(const in_addr& v4);
// A globally usable IPv6 unicast address: inside 2000::/3 and outside 2001:db8::/32.
bool is_public_ip(const in6_addr& v6);
// Either family.
bool is_public_ip(const boost::asio::ip::address& address);

// True when `host` is, as a whole, an IP address (IPv6 without brackets) that is
// public, or otherwise a plausible fully qualified domain name: at most 253 bytes,
// at least one dot, every label 1 to 63 letters, digits or inner hyphens.
bool is_public_host(std::string_view host);

}  // namespace cv
