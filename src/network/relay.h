// The publication relay: one task per active publication that carries what reaches
// its public listener to 127.0.0.1:target, under the rule's source allow-list. TCP
// connections are limited to 256 at once (admission is a try-acquire, past it a
// connection is closed at once); each UDP peer gets a session of its own with a
// connected local socket and room for 8 waiting datagrams. A dashboard relay writes
// a PROXY protocol v1 line before the client's first byte and leaves the allow-list
// to the HTTPS edge. Nothing here reports to the user: failures close or drop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async_mutex.h"
#include "common/cancel.h"
#include "common/runtime.h"
#include "network/rule.h"

namespace cv {

inline constexpr int kRelayConnectionPermits = 256;
inline constexpr size_t kRelayUdpSessions = 256;
inline constexpr size_t kRelayPeerQueue = 8;
inline constexpr size_t kRelayDatagramBuffer = 65535;

// The bound public side of a publication: a TCP listener or a UDP socket (shared
// with the sessions, which send their replies through it).
using PublicListener =
    std::variant<asio::ip::tcp::acceptor, std::shared_ptr<asio::ip::udp::socket>>;

// The input of one relay task, moved into it.
struct RelaySpec {
  PublicListener listener;
  std::vector<SourceNetwork> sources;  // empty admits every client
  uint16_t target = 0;                 // always 127.0.0.1:target over IPv4
  bool proxy_header = false;           // exactly for dashboard publications
  CancellationToken cancel;            // a child of the publication's token
};

// "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n", the
// family chosen from the client's address.
std::string proxy_v1_line(const asio::ip::tcp::endpoint& client,
                          const asio::ip::tcp::endpoint& local);

// The relay task; ends when `cancel` fires or the listener really fails (a passing
// accept failure, such as running out of descriptors, pauses and goes on). Start it
// detached on a strand of its own; nothing awaits it.
Task<void> run_relay_listener(RelaySpec spec);

// The two loops behind it. The UDP loop and its sessions run on the caller's
// executor (a strand), which is the only place the public socket is used.
Task<void> run_relay_tcp_listener(asio::ip::tcp::acceptor listener,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  bool proxy_header, CancellationToken cancel);
Task<void> run_relay_udp_listener(std::shared_ptr<asio::ip::udp::socket> socket,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  CancellationToken cancel);

// One accepted TCP connection: connect to the target within the time limit, the
// PROXY line when asked, then the copy both ways; the permit goes back at the end.
Task<void> relay_tcp_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                uint16_t target, bool proxy_header, CancellationToken cancel,
                                std::shared_ptr<TryPermits> permits, TryPermits::Permit permit);

}  // namespace cv
