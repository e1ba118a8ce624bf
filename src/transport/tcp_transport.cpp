// TCP side of the port transport: one accept loop per port, one task per connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/agent_contract.h"
#include "common/os/descriptors.h"
#include "transport/bridge_protocol.h"
#include "transport/select.h"
#include "transport/transport_tasks.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

bool is_passing_accept_error(const boost::system::error_code& ec) {
  // Running out of descriptors or memory passes once connections end; ending the
  // listener for it would leave the port dead until the next synchronisation.
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_reset || ec == asio::error::interrupted;
}

// The two sockets of one carried connection, shared by its two directions and the
// token's callback. Closing it aborts whatever either direction is waiting for.
struct TcpFlow {
  explicit TcpFlow(tcp::socket c) : client(std::move(c)), bridge(client.get_executor()),
                                    done(client.get_executor(), asio::steady_timer::time_point::max()) {}
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    bridge.close(ignored);
  }
  tcp::socket client;
  tcp::socket bridge;
  asio::steady_timer done;  // cancelled when both directions have finished
  int running = 2;
};

// Copies `from` to `to` until `from` ends, then shuts down the writing half of `to`.
// An error closes both sockets, which ends the other direction too.
Task<void> copy_direction(std::shared_ptr<TcpFlow> flow, tcp::socket& from, tcp::socket& to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kTransportCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kTransportCopyBuffer),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (ec) {
      flow->close();
      break;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) {
      flow->close();
      break;
    }
  }
  if (--flow->running == 0) flow->done.cancel();
}

}  // namespace

Result<tcp::acceptor> bind_transport_tcp(asio::any_io_executor ex, uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) return errno_error();
  // Lets a restarted service take the port back while old connections sit in
  // TIME_WAIT; a socket that another program listens on still refuses the bind.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return errno_error(err);
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  return acceptor;
}

Task<void> run_transport_tcp_listener(tcp::acceptor listener, CancellationToken token,
                                      std::string bridge_key, uint16_t port) {
  auto permits = std::make_shared<TryPermits>(kTransportConnectionPermits);
  auto& io = Runtime::current()->io();
  for (;;) {
    auto connection_strand = asio::make_strand(io);
    AcceptOutcome accepted =
        co_await select_cancel_or_accept(token, listener, connection_strand);
    if (accepted.cancelled) co_return;
    if (accepted.error) {
      if (!is_passing_accept_error(accepted.error)) co_return;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      auto rest = co_await (token.wait() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (rest.index() == 0) co_return;
      continue;
    }
    TryPermits::Permit permit = permits->try_acquire();
    if (!permit) {
      boost::system::error_code ignored;
      accepted.socket->close(ignored);
      continue;
    }
    asio::co_spawn(connection_strand,
                   run_transport_tcp_connection(std::move(*accepted.socket), permits,
                                                std::move(permit), bridge_key, token, port),
                   asio::detached);
  }
}

namespace {

// Connects to the bridge, sends the hello and copies both ways until both directions
// have finished (or the flow is closed).
Task<void> bridge_tcp_stream(std::shared_ptr<TcpFlow> flow, const std::string& key,
                             uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) co_return;
  boost::system::error_code ec;
  flow->bridge.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), kBridgePort);
  auto [cec] = co_await flow->bridge.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return;
  // Key, kind and port go out in this order in one gathered write.
  auto hello = encode_bridge_hello(key, kBridgeKindStream, port);
  auto [wec, n] = co_await asio::async_write(flow->bridge, asio::buffer(hello),
                                             asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, copy_direction(flow, flow->client, flow->bridge), asio::detached);
  asio::co_spawn(ex, copy_direction(flow, flow->bridge, flow->client), asio::detached);
  if (flow->running > 0) co_await flow->done.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Task<void> run_transport_tcp_connection(tcp::socket client, std::shared_ptr<TryPermits> permits,
                                        TryPermits::Permit permit, std::string bridge_key,
                                        CancellationToken token, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto flow = std::make_shared<TcpFlow>(std::move(client));
  {
    // The token may fire on any thread; the sockets are only touched on our strand.
    auto on_cancel = token.on_cancel([flow, ex] { asio::post(ex, [flow] { flow->close(); }); });
    co_await bridge_tcp_stream(flow, bridge_key, port);
  }
  flow->close();
  // The permit goes back only after both sockets are closed.
  { TryPermits::Permit returned = std::move(permit); }
  permits.reset();
}

}  // namespace cv
