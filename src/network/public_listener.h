// Binding the public side of a publication on its bind address and listening port.
// Public sockets never set SO_REUSEPORT, and a public UDP socket never sets
// SO_REUSEADDR, so no second listener can share a publication's port.
#pragma once

#include <cstdint>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "network/relay.h"

namespace cv {

// A TCP listener (backlog SOMAXCONN) or a UDP socket on address:port, close-on-exec
// and non-blocking, on `ex`; the system's error otherwise (its errno as the code).
Result<PublicListener> bind_public_listener(asio::any_io_executor ex,
                                            const asio::ip::address& address, uint16_t port,
                                            bool udp);

// A listening IPv6 TCP socket made elsewhere (the service manager's hand-off) as the
// public listener on `ex`; the descriptor is closed when that fails.
Result<PublicListener> adopt_public_tcp_listener(asio::any_io_executor ex, int fd);

}  // namespace cv
