// The tasks behind the port transport's listeners; started only by
// sync_port_transport. Each watches its port's token and ends when it fires.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async_mutex.h"
#include "common/cancel.h"
#include "common/descriptor_budget.h"
#include "common/detached.h"
#include "common/result.h"
#include "common/runtime.h"
#include "transport/tcp_pair.h"

namespace cv {

// Per-port connection limit of a TCP listener, per-port peer limit of a UDP
// listener, and datagrams waiting per peer.
inline constexpr int kTransportConnectionPermits = 256;
inline constexpr size_t kTransportUdpPeers = 256;
inline constexpr size_t kTransportPeerQueue = 8;
// The buffer of one direction of a carried TCP connection where it is copied through
// user space (the shared two-way copy's, allocated without being filled, so an idle
// connection costs only the pages it has touched); where it is spliced, the bytes in
// flight sit in a pipe of the kernel instead (see tcp_pair.h).
inline constexpr size_t kTransportCopyBuffer = kTcpCopyBuffer;

// Accept loop of one TCP port: each connection (up to the permits, taken without
// waiting, and while the descriptor budget allows; past them a connection is closed
// at once) is carried through the bridge.
Task<void> run_transport_tcp_listener(asio::ip::tcp::acceptor listener, CancellationToken token,
                                      std::string bridge_key, uint16_t port);

// One accepted connection: the hello, then the stream both ways with half-close. It
// holds one of the port's permits and its two descriptors of the process's budget
// until both of its connections are closed.
Task<void> run_transport_tcp_connection(asio::ip::tcp::socket client,
                                        std::shared_ptr<TryPermits> permits,
                                        TryPermits::Permit permit, DescriptorLease descriptors,
                                        std::string bridge_key, CancellationToken token,
                                        uint16_t port);

// Receive loop of one UDP port: one flow (and bridge connection) per sender address,
// each holding one descriptor of the process's budget (its bridge connection); a new
// sender the budget refuses has its datagram dropped, like one past the peer limit.
// It runs on `strand`, and so do its flows: they send their replies through the
// listener's socket object.
Task<void> run_transport_udp_listener(Strand strand, std::shared_ptr<asio::ip::udp::socket> socket,
                                      CancellationToken token, std::string bridge_key,
                                      uint16_t port);

// Creates the listening socket of 127.0.0.1:<port> (close-on-exec), or the OS error.
Result<asio::ip::tcp::acceptor> bind_transport_tcp(asio::any_io_executor ex, uint16_t port);
Result<std::shared_ptr<asio::ip::udp::socket>> bind_transport_udp(asio::any_io_executor ex,
                                                                  uint16_t port);

}  // namespace cv
