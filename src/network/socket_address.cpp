#include "network/socket_address.h"

#include <arpa/inet.h>

namespace cv {

std::string ip_text(const boost::asio::ip::address& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    ::inet_ntop(AF_INET, b.data(), buf, sizeof buf);
  } else {
    auto b = a.to_v6().to_bytes();
    ::inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::string socket_address_text(const boost::asio::ip::address& address, uint16_t port) {
  if (address.is_v4()) return ip_text(address) + ":" + std::to_string(port);
  return "[" + ip_text(address) + "]:" + std::to_string(port);
}

}  // namespace cv
