/*
 * Opens the public socket of a publication, or takes over one already listening, and wraps it in
 * the Asio object that a PublicListener carries. A plain descriptor is set up with system calls
 * first, since its options have to be in place before bind, and is then assigned to the Asio
 * object, which owns it from there on; a failure before that closes it.
 */
#include "network/public_listener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/os/descriptors.h"

#include <cstring>

namespace cv {

using asio::ip::tcp;
using asio::ip::udp;

namespace {

// Fills `out` for either family and returns the length bind needs for it. Only the port needs
// htons (8443 becomes the bytes 0x20 0xFB); the address bytes are already in network order.
socklen_t fill_sockaddr(const asio::ip::address& address, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.is_v4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto bytes = address.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  auto bytes = address.to_v6().to_bytes();
  std::memcpy(&sa->sin6_addr, bytes.data(), bytes.size());
  sa->sin6_scope_id = static_cast<uint32_t>(address.to_v6().scope_id());
  return sizeof(sockaddr_in6);
}

}  // namespace

Result<PublicListener> bind_public_listener(asio::any_io_executor ex,
                                            const asio::ip::address& address, uint16_t port,
                                            bool udp_socket) {
  int family = address.is_v4() ? AF_INET : AF_INET6;
  int type = udp_socket ? SOCK_DGRAM : SOCK_STREAM;
  int fd = os::open_socket(family, type, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return errno_error();
  int one = 1;
  // Keeps an IPv6 socket from taking IPv4 traffic as well, so an IPv4 listener can hold the same
  // port beside it.
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // A TCP listener may take its port back past TIME_WAIT after a restart; another
  // listener on the port still makes the bind fail.
  if (!udp_socket) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage sa;
  socklen_t len = fill_sockaddr(address, port, sa);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0 ||
      (!udp_socket && ::listen(fd, SOMAXCONN) != 0)) {
    // Saved before close can overwrite errno.
    int err = errno;
    ::close(fd);
    return Error(errno_error(err).message(), err);
  }
  boost::system::error_code ec;
  if (udp_socket) {
    auto socket = std::make_shared<udp::socket>(ex);
    socket->assign(address.is_v4() ? udp::v4() : udp::v6(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error(ec.message());
    }
    return PublicListener(std::move(socket));
  }
  tcp::acceptor acceptor(ex);
  acceptor.assign(address.is_v4() ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return PublicListener(std::move(acceptor));
}

Result<PublicListener> adopt_public_tcp_listener(asio::any_io_executor ex, int fd) {
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  // The protocol is stated, not detected, so the caller must pass an IPv6 socket.
  acceptor.assign(tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return PublicListener(std::move(acceptor));
}

}  // namespace cv
