// The text form of a socket address as the live status and the router show it:
// "198.51.100.20:8443", or "[2001:db8::5]:443" for IPv6 (compressed, no scope).
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace cv {

// The address alone: dotted IPv4 or compressed IPv6 without brackets or scope.
std::string ip_text(const boost::asio::ip::address& address);
std::string socket_address_text(const boost::asio::ip::address& address, uint16_t port);

}  // namespace cv
