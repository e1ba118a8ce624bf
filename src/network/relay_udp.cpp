// UDP side of the publication relay: one receive loop on the public socket and one
// session per peer. The loop and its sessions share one strand, so the public socket
// and the session map are only ever touched from it, without a lock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/os/descriptors.h"

#include <chrono>
#include <map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "common/limits.h"
#include "network/relay.h"
#include "transport/select.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

namespace {

using Datagram = std::vector<uint8_t>;
using PeerChannel = asio::experimental::channel<void(boost::system::error_code, Datagram)>;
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
  local.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) local.connect(udp::endpoint(asio::ip::address_v4::loopback(), target), ec);
  return ec;
}

struct Session {
  udp::socket local;
  Clock::time_point last = Clock::now();  // the last datagram in either direction
};

Task<void> peer_to_target(PeerChannel& channel, Session& s) {
  for (;;) {
    auto [ec, datagram] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the relay has gone
    s.last = Clock::now();
    auto [sec, n] = co_await s.local.async_send(asio::buffer(datagram),
                                                asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (sec) co_return;
  }
}

Task<void> target_to_peer(Session& s, udp::socket& public_socket, udp::endpoint peer) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayDatagramBuffer);
  for (;;) {
    auto [ec, n] = co_await s.local.async_receive(asio::buffer(buf.get(), kRelayDatagramBuffer),
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    s.last = Clock::now();
    // From the public socket, so the peer sees the reply come from where it sent to.
    auto [sec, sent] = co_await public_socket.async_send_to(asio::buffer(buf.get(), n), peer,
                                                            asio::as_tuple(asio::use_awaitable));
    (void)sent;
    if (sec) co_return;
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
                             udp::endpoint peer) {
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
  // Closing the channel tells the relay this peer's session is over.
  channel->close();
  boost::system::error_code ignored;
  s.local.close(ignored);
}

}  // namespace

Task<void> run_relay_udp_listener(std::shared_ptr<udp::socket> socket,
                                  std::vector<SourceNetwork> sources, uint16_t target,
                                  CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kRelayDatagramBuffer);
  std::map<udp::endpoint, std::shared_ptr<PeerChannel>> peers;
  // Racing the token against every receive would set up and tear down a parallel
  // group per datagram, which costs more than relaying it; instead the token aborts
  // the pending receive, on this strand. The loop only suspends in the receive, so
  // the abort either ends that receive or runs before the next check of the token.
  auto on_cancel = cancel.on_cancel([socket, ex] {
    asio::post(ex, [socket] {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    });
  });
  for (;;) {
    if (cancel.cancelled()) break;
    udp::endpoint sender;
    auto [ec, size] = co_await socket->async_receive_from(
        asio::buffer(buf.get(), kRelayDatagramBuffer), sender, asio::as_tuple(asio::use_awaitable));
    if (ec) break;  // aborted by the token, or the socket failed
    if (!source_admitted(sources, sender.address())) continue;
    auto it = peers.find(sender);
    if (it == peers.end() || !it->second->is_open()) {
      drop_closed_peer_sessions(peers);
      if (peers.size() >= kRelayUdpSessions) continue;
      auto channel = std::make_shared<PeerChannel>(ex, kRelayPeerQueue);
      it = peers.insert_or_assign(sender, channel).first;
      asio::co_spawn(ex, relay_udp_session(target, channel, cancel, socket, sender),
                     asio::detached);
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
