// Waiting for "the token or the next event", shared by the port transport and the
// publication relay listeners. Each returns as soon as either happens, and nothing is
// left pending on the socket. The token is not raced against the wait in a parallel
// group (setting one up and tearing it down for every connection or datagram costs
// more than the event itself): while the wait is pending, the token aborts it on the
// caller's executor, which must be a strand (the listener's own).
#pragma once

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/cancel.h"
#include "common/runtime.h"

namespace cv {

struct AcceptOutcome {
  bool cancelled = false;                       // the token fired first
  boost::system::error_code error;              // the accept failed
  std::optional<asio::ip::tcp::socket> socket;  // the connection, close-on-exec
};

// The token, or the next connection on `acceptor`, created on `socket_executor`.
Task<AcceptOutcome> select_cancel_or_accept(const CancellationToken& token,
                                            asio::ip::tcp::acceptor& acceptor,
                                            asio::any_io_executor socket_executor);

// Whether an accept failure passes by itself: descriptors or memory exhausted, a
// connection aborted or reset before it was taken. Such a failure must not end a
// listener, which would leave its port dead until it is set up again.
bool is_passing_accept_error(const boost::system::error_code& ec);

// After a failed accept: true when the loop should go on (a passing failure, after a
// short pause), false when it should end (the token fired, or the listener is gone).
Task<bool> pause_after_accept_error(const CancellationToken& token,
                                    const boost::system::error_code& ec);

// Whether a failed receive on a UDP socket passes by itself: an ICMP-induced error
// about an earlier datagram (refused, unreachable, reset), an interrupted call, or no
// buffer space or memory for the moment. None of them says the socket is broken.
bool is_passing_receive_error(const boost::system::error_code& ec);
// Whether such a failure is the host running short of memory, which may last a while:
// a receive loop pauses briefly before it goes on, where after the others it goes on
// at once (they are used up by being reported).
bool is_shortage_error(const boost::system::error_code& ec);

struct RecvOutcome {
  bool cancelled = false;           // the token fired first
  boost::system::error_code error;  // the receive failed
  size_t size = 0;                  // bytes of the datagram in the buffer
};

// The token, or the next datagram on `socket` into `buffer`, its sender in `sender`.
Task<RecvOutcome> select_cancel_or_udp_recv_from(const CancellationToken& token,
                                                 asio::ip::udp::socket& socket,
                                                 asio::mutable_buffer buffer,
                                                 asio::ip::udp::endpoint& sender);

// Removes the peer map entries whose channel is closed (their flow has ended). The
// map's values are pointers to channels with is_open().
template <class PeerMap>
void drop_closed_peer_sessions(PeerMap& peers) {
  for (auto it = peers.begin(); it != peers.end();) {
    if (it->second->is_open()) ++it;
    else it = peers.erase(it);
  }
}

}  // namespace cv
