// The publication relay: one task per active publication that carries what reaches
// its public listener to 127.0.0.1:target, under the rule's source allow-list. TCP
// connections are limited to 256 at once (admission is a try-acquire, past it a
// connection is closed at once); each UDP peer gets a session of its own with a
// connected local socket and room for 8 waiting datagrams, at most 256 at once. No
// source address may hold more than its share of those places (the limits table's
// `relay_source_share`), so one client cannot shut the others out; and each relayed
// connection (two descriptors) or session (one) holds its descriptors of the
// process's budget, so publications with many clients never starve the dashboard or
// the store. A connection or datagram past its source's share, or one the budget
// refuses, is refused like one past the cap. A dashboard relay writes a PROXY
// protocol v1 line before the client's first byte and leaves the allow-list to the
// HTTPS edge. Nothing here reports to the user: failures close or drop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/async_mutex.h"
#include "common/cancel.h"
#include "common/descriptor_budget.h"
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

// How many of a relay's places each source address holds. Shared by a relay task
// and its connections or sessions, which give their place back on any thread.
class SourceShares : public std::enable_shared_from_this<SourceShares> {
 public:
  // At most `share` places per source address.
  explicit SourceShares(size_t share) : share_(share) {}

  // One place of one source, given back when it is dropped.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept;
    ~Place() { give_back(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class SourceShares;
    void give_back();
    std::shared_ptr<SourceShares> owner_;
    asio::ip::address source_;
  };

  // A place for `source`, or an empty one when it already holds its share.
  Place try_take(const asio::ip::address& source);

 private:
  size_t share_;
  std::mutex mu_;
  std::map<asio::ip::address, size_t> held_;
};

// What one relayed TCP connection holds while it is relayed: one of the relay's
// permits, one of its source's places and its two descriptors of the budget. The
// connection task drops it only after both of its sockets are closed.
struct RelayTcpHold {
  std::shared_ptr<TryPermits> permits;  // keeps the semaphore while the permit lives
  TryPermits::Permit permit;
  SourceShares::Place place;
  DescriptorLease descriptors;
};

// "PROXY TCP4|TCP6 <source> <destination> <source port> <destination port>\r\n", the
// family chosen from the client's address.
std::string proxy_v1_line(const asio::ip::tcp::endpoint& client,
                          const asio::ip::tcp::endpoint& local);

// The relay task; ends when `cancel` fires or the listener really fails (a passing
// accept or receive failure, such as running out of descriptors, pauses and goes
// on). Start it detached on a strand of its own; nothing awaits it.
Task<void> run_relay_listener(RelaySpec spec);

// The two loops behind it, each on the caller's strand. The UDP loop is the only
// one to receive on the public socket; every session runs on a strand of its own and
// sends its replies through the same socket with plain sendto calls, which the
// system makes safe from any thread.
Task<void> run_relay_tcp_listener(asio::ip::tcp::acceptor listener,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  bool proxy_header, CancellationToken cancel);
Task<void> run_relay_udp_listener(std::shared_ptr<asio::ip::udp::socket> socket,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  CancellationToken cancel);

// One accepted TCP connection: connect to the target within the time limit, the
// PROXY line when asked, then the copy both ways; what it holds goes back at the end.
// `tuned` says the connection already has no-delay and keepalive (inherited from
// its listener); otherwise they are set here.
Task<void> relay_tcp_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                uint16_t target, bool proxy_header, bool tuned,
                                CancellationToken cancel, RelayTcpHold hold);

}  // namespace cv
