/*
 * Relays one flow between a gateway WebSocket and a TCP or UDP socket on the loopback address.
 * run_proxy_flow opens the gateway side, puts both sockets into a shared pump, connects the local
 * one and then runs two coroutines, one per direction, until both have returned. The coroutines
 * share the pump's flags without a lock, so whatever touches them has to run on the flow's strand.
 * Closing both sockets makes the other direction's pending operation fail, which is how one side
 * stops the other.
 */
#include "proxy/flow.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "common/limits.h"
#include "common/os/descriptors.h"
#include "proxy/gateway_socket.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Opens `socket` over IPv4, close-on-exec.
template <class Socket>
boost::system::error_code open_local(Socket& socket, int type) {
  int fd = os::open_socket(AF_INET, type, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code ec;
  socket.assign(Socket::protocol_type::v4(), fd, ec);
  // The socket owns the descriptor only after a successful assign; otherwise it would leak here.
  if (ec) ::close(fd);
  return ec;
}

// Compares the whole message, so "fin" followed by a newline does not count and ends the flow in
// the caller.
bool is_fin(const boost::beast::flat_buffer& buffer) {
  return boost::beast::buffers_to_string(buffer.data()) == kFinMessage;
}

// The two directions of one flow, on the flow's strand. Either direction that meets
// an end condition calls end(), which drops both sides and so ends the other one.
template <class Local>
struct FlowPump : std::enable_shared_from_this<FlowPump<Local>> {
  FlowPump(std::shared_ptr<GatewaySocket> socket, asio::any_io_executor ex)
      : gateway(std::move(socket)), local(ex) {}

  void end() {
    // Both directions and the cancel and pong callbacks may call this, in any order; only the
    // first call acts.
    if (ended) return;
    ended = true;
    gateway->drop();
    boost::system::error_code ignored;
    local.close(ignored);
  }

  std::shared_ptr<GatewaySocket> gateway;
  Local local;
  bool ended = false;
  bool local_fin = false;  // TCP: the target's end of stream was passed on as "fin"
  bool peer_fin = false;   // TCP: the gateway's "fin" became a write shutdown
};

using TcpPump = FlowPump<tcp::socket>;
using UdpPump = FlowPump<udp::socket>;

Task<void> tcp_gateway_to_local(std::shared_ptr<TcpPump> p) {
  boost::beast::flat_buffer buffer;
  while (!p->ended) {
    GatewayRead got = co_await p->gateway->read(buffer);
    if (got.kind == GatewayRead::kBinary) {
      if (p->peer_fin) break;  // data after the gateway's "fin"
      auto [ec, n] = co_await asio::async_write(p->local, buffer.data(),
                                                asio::as_tuple(kAwait));
      (void)n;
      if (ec) break;
    } else if (got.kind == GatewayRead::kText) {
      if (p->peer_fin || !is_fin(buffer)) break;
      boost::system::error_code ec;
      // Closes only the sending half: the target reads end of stream while its remaining output
      // still travels to the gateway.
      p->local.shutdown(tcp::socket::shutdown_send, ec);
      if (ec) break;
      p->peer_fin = true;
      // With local_fin set, the other direction has already returned without calling end(), so
      // this one must. Otherwise the loop keeps reading, which lets it notice the gateway closing.
      if (p->local_fin) break;  // both directions are finished
    } else {
      break;
    }
  }
  p->end();
}

Task<void> tcp_local_to_gateway(std::shared_ptr<TcpPump> p) {
  auto buffer = std::make_unique<char[]>(kFlowBuffer);
  bool half_closed = false;  // our "fin" went out; the other direction goes on
  while (!p->ended) {
    auto [ec, n] = co_await p->local.async_read_some(asio::buffer(buffer.get(), kFlowBuffer),
                                                     asio::as_tuple(kAwait));
    // Only an orderly end of stream is passed on as "fin"; a reset or other error falls through
    // and ends the flow.
    if (ec == asio::error::eof) {
      std::string_view fin = kFinMessage;
      boost::system::error_code wec = co_await p->gateway->write_text(fin);
      if (wec) break;
      p->local_fin = true;
      // Read after the write, because the gateway's "fin" may arrive while write_text is
      // suspended. In that case the other direction saw local_fin still false and kept reading, so
      // this one has to call end(). If peer_fin is false here, the other direction will find
      // local_fin set and end the flow itself. Nothing suspends between the two assignments, so
      // whichever direction finishes second does the closing.
      half_closed = !p->peer_fin;
      break;
    }
    if (ec) break;
    // Awaited before the next read, since the message is sent straight out of the buffer that read
    // will overwrite.
    boost::system::error_code wec = co_await p->gateway->write_binary(asio::buffer(buffer.get(), n));
    if (wec) break;
  }
  if (!half_closed) p->end();
}

Task<void> udp_gateway_to_local(std::shared_ptr<UdpPump> p) {
  boost::beast::flat_buffer buffer;
  while (!p->ended) {
    GatewayRead got = co_await p->gateway->read(buffer);
    // Text has no meaning in a UDP flow. The size limit is what an IPv4 packet can carry: 65535 -
    // 20 bytes of IP header - 8 bytes of UDP header = 65507.
    if (got.kind != GatewayRead::kBinary || buffer.size() > kFlowDatagramLimit) break;
    auto [ec, n] = co_await p->local.async_send(buffer.data(), asio::as_tuple(kAwait));
    (void)n;
    if (ec) break;
  }
  p->end();
}

Task<void> udp_local_to_gateway(std::shared_ptr<UdpPump> p) {
  auto buffer = std::make_unique<char[]>(kFlowBuffer);
  while (!p->ended) {
    // An empty datagram is no end of stream here; it goes out as an empty binary message.
    auto [ec, n] = co_await p->local.async_receive(asio::buffer(buffer.get(), kFlowBuffer),
                                                   asio::as_tuple(kAwait));
    // A connected UDP socket can report a refused port as an error, so a target nobody listens on
    // may end the flow here.
    if (ec) break;
    boost::system::error_code wec = co_await p->gateway->write_binary(asio::buffer(buffer.get(), n));
    if (wec) break;
  }
  p->end();
}

// Connects the pump's local TCP socket to the target within the local connect limit.
Task<bool> connect_tcp_target(TcpPump& p, uint16_t target) {
  if (open_local(p.local, SOCK_STREAM)) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, limits().proxy_local_connect);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), target);
  auto connect = p.local.async_connect(endpoint, asio::as_tuple(kAwait));
  auto expire = limit.async_wait(asio::as_tuple(kAwait));
  // as_tuple turns errors into values, so whichever finishes first wins and the other is
  // cancelled. Index 0 means the connect finished, and the inner tuple then holds its error code.
  auto done = co_await (std::move(connect) || std::move(expire));
  if (done.index() != 0 || std::get<0>(std::get<0>(done))) co_return false;
  boost::system::error_code ignored;
  p.local.set_option(tcp::no_delay(true), ignored);
  // A cancellation may have called end() while the connect was pending.
  co_return !p.ended;
}

bool connect_udp_target(UdpPump& p, uint16_t target) {
  if (open_local(p.local, SOCK_DGRAM)) return false;
  boost::system::error_code ec;
  p.local.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  // Connecting sends nothing; it fixes the peer, so async_send needs no address and datagrams from
  // other senders are not received.
  if (!ec) p.local.connect(udp::endpoint(asio::ip::address_v4::loopback(), target), ec);
  return !ec;
}

template <class Pump>
CancellationToken::Registration end_on_cancel(const std::shared_ptr<Pump>& pump,
                                              const CancellationToken& cancel,
                                              asio::any_io_executor ex) {
  // Posting brings end() onto the flow's strand whichever thread cancels.
  return cancel.on_cancel([pump, ex] { asio::post(ex, [pump] { pump->end(); }); });
}

// A pong on a flow socket ends the flow (pings are answered by the reads).
template <class Pump>
void end_on_pong(const std::shared_ptr<Pump>& pump) {
  // The pump owns the gateway socket and the socket keeps this callback, so a strong pointer would
  // form a cycle and neither would be freed.
  std::weak_ptr<Pump> weak = pump;
  pump->gateway->on_control([weak](GatewaySocket::Control kind) {
    if (kind != GatewaySocket::Control::kPong) return;
    if (auto p = weak.lock()) p->end();
  });
}

}  // namespace

Task<void> run_proxy_flow(boost::urls::url gateway, std::string id, Resource resource,
                          CancellationToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  std::string path = kFlowPath;
  Result<std::shared_ptr<GatewaySocket>> opened =
      co_await connect_gateway_socket(std::move(gateway), path, std::move(id), cancel);
  if (!opened) co_return;
  std::shared_ptr<GatewaySocket> socket = std::move(*opened);

  if (resource.protocol == "udp") {
    auto pump = std::make_shared<UdpPump>(socket, ex);
    auto registration = end_on_cancel(pump, cancel, ex);
    end_on_pong(pump);
    if (!connect_udp_target(*pump, resource.target)) {
      pump->end();
      co_return;
    }
    auto inbound = udp_gateway_to_local(pump);
    auto outbound = udp_local_to_gateway(pump);
    co_await (std::move(inbound) && std::move(outbound));
  } else {
    auto pump = std::make_shared<TcpPump>(socket, ex);
    // Registered before the connect, so that a cancellation also cuts a slow connect short.
    auto registration = end_on_cancel(pump, cancel, ex);
    end_on_pong(pump);
    bool connected = co_await connect_tcp_target(*pump, resource.target);
    if (!connected) {
      pump->end();
      co_return;
    }
    auto inbound = tcp_gateway_to_local(pump);
    auto outbound = tcp_local_to_gateway(pump);
    // Waits for both directions: one that has half-closed returns early while the other goes on.
    co_await (std::move(inbound) && std::move(outbound));
  }
}

}  // namespace cv
