// UDP side of the port transport: one receive loop per port and one flow per sender,
// each flow with its own bridge connection. The listener and its flows share one
// strand, so the socket is only ever used from it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "common/agent_contract.h"
#include "common/detached.h"
#include "common/limits.h"
#include "common/os/descriptors.h"
#include "transport/bridge_protocol.h"
#include "transport/select.h"
#include "transport/transport_tasks.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

using Datagram = std::vector<uint8_t>;
using PeerChannel = asio::experimental::channel<void(boost::system::error_code, Datagram)>;

// Host to guest: each datagram offered by the listener, framed; ends after the idle
// limit without a datagram, or when the channel closes.
Task<void> datagrams_to_bridge(PeerChannel& channel, tcp::socket& bridge) {
  asio::steady_timer idle(co_await asio::this_coro::executor);
  for (;;) {
    Datagram datagram;
    bool have = channel.try_receive([&](boost::system::error_code, Datagram d) {
      datagram = std::move(d);
    });
    if (!have) {
      idle.expires_after(limits().transport_idle);
      auto got = co_await (channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           idle.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 1) co_return;
      auto [ec, d] = std::move(std::get<0>(got));
      if (ec) co_return;
      datagram = std::move(d);
    }
    auto length = encode_frame_length(datagram.size());
    std::array<asio::const_buffer, 2> frame{asio::buffer(length), asio::buffer(datagram)};
    auto [wec, n] = co_await asio::async_write(bridge, frame, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wec) co_return;
  }
}

// Guest to host: every complete frame from the bridge becomes one datagram from the
// port's socket to the peer.
Task<void> frames_to_peer(tcp::socket& bridge, udp::socket& socket, udp::endpoint peer) {
  std::vector<uint8_t> buf(2 * (kMaxBridgeDatagram + 2));
  size_t have = 0;
  for (;;) {
    auto [ec, n] = co_await bridge.async_read_some(asio::buffer(buf.data() + have, buf.size() - have),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    have += n;
    size_t at = 0;
    while (have - at >= 2) {
      size_t size = (size_t{buf[at]} << 8) | buf[at + 1];
      if (have - at - 2 < size) break;
      auto [sec, sent] = co_await socket.async_send_to(asio::buffer(buf.data() + at + 2, size), peer,
                                                       asio::as_tuple(asio::use_awaitable));
      (void)sent;
      if (sec) co_return;
      at += 2 + size;
    }
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
  }
}

Task<void> bridge_udp_datagrams(PeerChannel& channel, tcp::socket& bridge, udp::socket& socket,
                                udp::endpoint peer, const std::string& key, uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) co_return;
  boost::system::error_code ec;
  bridge.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), kBridgePort);
  auto [cec] = co_await bridge.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  bridge.set_option(tcp::no_delay(true), ec);
  auto hello = encode_bridge_hello(key, kBridgeKindDatagram, port);
  auto [wec, n] = co_await asio::async_write(bridge, asio::buffer(hello),
                                             asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return;
  co_await (datagrams_to_bridge(channel, bridge) || frames_to_peer(bridge, socket, peer));
}

Task<void> run_transport_udp_peer(std::shared_ptr<PeerChannel> channel, udp::endpoint peer,
                                  std::shared_ptr<udp::socket> socket, DescriptorLease descriptors,
                                  std::string bridge_key, CancellationToken token, uint16_t port) {
  tcp::socket bridge(co_await asio::this_coro::executor);
  try {
    co_await (token.wait() ||
              bridge_udp_datagrams(*channel, bridge, *socket, peer, bridge_key, port));
  } catch (const std::exception&) {
    // A failure ends this flow only.
  }
  boost::system::error_code ignored;
  bridge.close(ignored);
  { DescriptorLease returned = std::move(descriptors); }
  // Closing the channel tells the listener that this sender's flow has ended.
  channel->close();
}

}  // namespace

Result<std::shared_ptr<udp::socket>> bind_transport_udp(asio::any_io_executor ex, uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_DGRAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return errno_error();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  auto socket = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  socket->assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return socket;
}

Task<void> run_transport_udp_listener(Strand strand, std::shared_ptr<udp::socket> socket,
                                      CancellationToken token, std::string bridge_key,
                                      uint16_t port) {
  std::vector<uint8_t> buf(kMaxBridgeDatagram);
  std::map<udp::endpoint, std::shared_ptr<PeerChannel>> peers;
  for (;;) {
    udp::endpoint sender;
    RecvOutcome got = co_await select_cancel_or_udp_recv_from(token, *socket, asio::buffer(buf),
                                                              sender);
    if (got.cancelled || got.error) break;
    auto it = peers.find(sender);
    if (it == peers.end() || !it->second->is_open()) {
      drop_closed_peer_sessions(peers);
      if (peers.size() >= kTransportUdpPeers) continue;
      DescriptorLease descriptors = DescriptorLease::shared(1);
      if (!descriptors) continue;
      auto channel = std::make_shared<PeerChannel>(strand, kTransportPeerQueue);
      it = peers.insert_or_assign(sender, channel).first;
      // However the flow ends, its channel closes, so its sender can start another.
      spawn_on(strand,
               run_transport_udp_peer(channel, sender, socket, std::move(descriptors), bridge_key,
                                      token, port),
               [channel](std::exception_ptr) { channel->close(); });
    }
    // Offered without waiting: a full queue (or a flow that just ended) drops it.
    (void)it->second->try_send(boost::system::error_code{},
                               Datagram(buf.begin(), buf.begin() + static_cast<long>(got.size)));
  }
  // Flows still running end with the token; they keep the socket until then.
}

}  // namespace cv
