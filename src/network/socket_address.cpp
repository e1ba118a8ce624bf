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
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict for the
  // chained operator+ form.
  std::string out;
  if (address.is_v6()) out += '[';
  out += ip_text(address);
  if (address.is_v6()) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace cv
