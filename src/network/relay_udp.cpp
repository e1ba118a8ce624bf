// UDP side of the publication relay: one receive loop on the public socket and one
// session per peer, each on a strand of its own, so the peers' traffic spreads over
// both workers. The loop alone receives on the public socket and alone touches the
// session map; datagrams reach a session through a channel that is safe across
// threads, and a session's replies leave through the public socket by plain sendto
// calls on its descriptor, never through the loop's socket object.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/detached.h"
#include "common/limits.h"
#include "common/os/descriptors.h"
#include "network/relay.h"
#include "transport/select.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

using Datagram = std::vector<uint8_t>;
using PeerChannel =
    asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)>;
using Clock = std::chrono::steady_clock;

// The connected local socket of one session: bound to 127.0.0.1:0 (close-on-exec),
// connected to the target.
boost::system::error_code open_session_socket(udp::socket& local, uint16_t target) {
  int fd = os::open_socket(AF_INET, SOCK_DGRAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return {errno, boost::system::system_category()};
  boost::system::error_code ec;
  local.assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  local.non_blocking(true, ec);
  if (!ec) local.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) local.connect(udp::endpoint(asio::ip::address_v4::loopback(), target), ec);
  return ec;
}

// What one session holds while it lives: its source's place and its descriptor of
// the budget. Given back before the session's channel closes, so a closed channel
// always means a free place.
struct RelayUdpHold {
  SourceShares::Place place;
  DescriptorLease descriptors;
};

struct Session {
  udp::socket local;
  Clock::time_point last = Clock::now();  // the last datagram in either direction
};

// Between suspensions a loop that finds its socket ready passes at most this many
// datagrams, then lets the strand's other work (and the other sessions) run.
constexpr int kDatagramsPerTurn = 32;

Task<void> yield_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Sends one datagram to the target through the session's socket: straight, and only
// when the socket's buffer is full through the reactor. False when the send failed.
Task<bool> send_to_target(Session& s, const Datagram& datagram) {
  for (;;) {
    boost::system::error_code ec;
    s.local.send(asio::buffer(datagram), 0, ec);
    if (ec != asio::error::would_block) co_return !ec;
    auto [wec] = co_await s.local.async_wait(udp::socket::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
  }
}

Task<void> peer_to_target(PeerChannel& channel, Session& s) {
  for (;;) {
    auto received = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(received)) co_return;  // the relay has gone
    Datagram datagram = std::move(std::get<1>(received));
    // Datagrams already queued are taken without suspending again.
    for (int passed = 0;; ++passed) {
      s.last = Clock::now();
      if (!co_await send_to_target(s, datagram)) co_return;
      if (passed == kDatagramsPerTurn) {
        co_await yield_turn();
        passed = 0;
      }
      // Nothing waiting, or the channel closed: back to the wait, which tells them apart.
      if (!channel.try_receive([&](boost::system::error_code, Datagram d) { datagram = std::move(d); }))
        break;
    }
  }
}

// Whether a failed send of a reply through the shared public socket says nothing
// about this session: the socket's buffer is full for the moment (the reply is lost,
// as a datagram may be), or the call reported an ICMP error left on the socket by
// some earlier datagram to some other peer.
bool is_passing_reply_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == ENOMEM ||
         err == ECONNREFUSED || err == ECONNRESET || err == EHOSTUNREACH || err == ENETUNREACH;
}

Task<void> target_to_peer(Session& s, udp::socket& public_socket, udp::endpoint peer) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayDatagramBuffer);
  for (;;) {
    auto [ec, n] = co_await s.local.async_receive(asio::buffer(buf.get(), kRelayDatagramBuffer),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.last = Clock::now();
    // From the public socket, so the peer sees the reply come from where it sent to;
    // straight to its descriptor (never blocking: the socket is non-blocking).
    ssize_t sent;
    do {
      sent = ::sendto(public_socket.native_handle(), buf.get(), n, 0, peer.data(),
                      static_cast<socklen_t>(peer.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && !is_passing_reply_error(errno)) co_return;
  }
}

// Ends once no datagram has passed either way for the idle limit.
Task<void> idle_end(Session& s) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    auto deadline = s.last + limits().relay_udp_idle;
    if (Clock::now() >= deadline) co_return;
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<void> relay_udp_session(uint16_t target, std::shared_ptr<PeerChannel> channel,
                             CancellationToken cancel, std::shared_ptr<udp::socket> public_socket,
                             udp::endpoint peer, RelayUdpHold hold) {
  auto ex = co_await asio::this_coro::executor;
  Session s{udp::socket(ex)};
  if (!open_session_socket(s.local, target)) {
    try {
      co_await (cancel.wait() || peer_to_target(*channel, s) ||
                target_to_peer(s, *public_socket, peer) || idle_end(s));
    } catch (const std::exception&) {
      // A failure ends this session only.
    }
  }
  boost::system::error_code ignored;
  s.local.close(ignored);
  { RelayUdpHold returned = std::move(hold); }
  // Closing the channel tells the relay this peer's session is over.
  channel->close();
}

// After a failed receive on the public socket: true when the loop goes on (a passing
// failure; after a short pause when the host is short of memory), false when it ends.
Task<bool> go_on_after_receive_error(const CancellationToken& cancel,
                                     const boost::system::error_code& ec) {
  if (cancel.cancelled() || !is_passing_receive_error(ec)) co_return false;
  if (!is_shortage_error(ec)) co_return true;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex, limits().accept_pause);
  auto rest = co_await (cancel.wait() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return rest.index() != 0;
}

}  // namespace

Task<void> run_relay_udp_listener(std::shared_ptr<udp::socket> socket,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayDatagramBuffer);
  std::map<udp::endpoint, std::shared_ptr<PeerChannel>> peers;
  auto shares = std::make_shared<SourceShares>(limits().relay_source_share);
  // Racing the token against every receive would set up and tear down a parallel
  // group per datagram, which costs more than relaying it; instead the token aborts
  // the pending wait for a datagram, on this strand. The loop only suspends in that
  // wait (and in a pause, which watches the token), so the abort either ends the wait
  // or runs before the next check of the token.
  auto on_cancel = cancel.on_cancel([socket, ex] {
    asio::post(ex, [socket] {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    });
  });
  // Datagrams already waiting are read straight, a turn's worth at a time, and the
  // reactor is asked only when none is left (or the turn is over). Right after a
  // wait a straight read is tried only when the last such try found a datagram (and
  // now and then to find out again), so a lone peer does not pay for a read that
  // finds nothing every time.
  boost::system::error_code blocking_ec;
  socket->non_blocking(true, blocking_ec);
  int since_wait = 0;  // receive results since the last wait
  unsigned waits = 0;
  bool bursts = true;  // the last straight read right after a wait found a datagram
  for (;;) {
    if (cancel.cancelled()) break;
    udp::endpoint sender;
    boost::system::error_code ec = asio::error::would_block;
    size_t size = 0;
    if (!blocking_ec && since_wait > 0 && since_wait < kDatagramsPerTurn &&
        (since_wait > 1 || bursts || waits % 16 == 0)) {
      size = socket->receive_from(asio::buffer(buf.get(), kRelayDatagramBuffer), sender, 0, ec);
      if (since_wait == 1) bursts = ec != asio::error::would_block;
    }
    if (ec == asio::error::would_block) {
      since_wait = 0;
      ++waits;
      std::tie(ec, size) = co_await socket->async_receive_from(
          asio::buffer(buf.get(), kRelayDatagramBuffer), sender, asio::as_tuple(asio::use_awaitable));
    }
    ++since_wait;
    if (ec) {
      // Aborted by the token, or failed: only a failure that passes by itself (an
      // ICMP refusal for an earlier reply, no buffer space...) lets the relay go on.
      if (co_await go_on_after_receive_error(cancel, ec)) continue;
      break;
    }
    if (!source_admitted(sources, sender.address())) continue;
    auto it = peers.find(sender);
    if (it == peers.end() || !it->second->is_open()) {
      drop_closed_peer_sessions(peers);
      // Past the cap, past the source's share, or past the budget: dropped alike.
      if (peers.size() >= kRelayUdpSessions) continue;
      RelayUdpHold hold{shares->try_take(sender.address()), {}};
      if (!hold.place) continue;
      hold.descriptors = DescriptorLease::shared(1);
      if (!hold.descriptors) continue;
      Strand strand = new_strand(ex);
      auto channel = std::make_shared<PeerChannel>(strand, kRelayPeerQueue);
      it = peers.insert_or_assign(sender, channel).first;
      spawn_on(strand, relay_udp_session(target, channel, cancel, socket, sender, std::move(hold)));
    }
    // Offered without waiting: a full queue (or a session that just ended) drops it.
    (void)it->second->try_send(boost::system::error_code{},
                               Datagram(buf.get(), buf.get() + size));
  }
  // Each session ends when it next waits on its channel; the public socket closes
  // when the last of them lets it go.
  for (auto& [peer, channel] : peers) channel->close();
}

}  // namespace cv
