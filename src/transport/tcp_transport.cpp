// TCP side of the port transport: one accept loop per port, one task per connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include "common/agent_contract.h"
#include "common/detached.h"
#include "common/os/descriptors.h"
#include "transport/bridge_protocol.h"
#include "transport/select.h"
#include "transport/tcp_pair.h"
#include "transport/transport_tasks.h"

namespace cv {

using asio::ip::tcp;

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
    Strand connection_strand = new_strand(io.get_executor());
    AcceptOutcome accepted =
        co_await select_cancel_or_accept(token, listener, connection_strand);
    if (accepted.cancelled) co_return;
    if (accepted.error) {
      if (!co_await pause_after_accept_error(token, accepted.error)) co_return;
      continue;
    }
    TryPermits::Permit permit = permits->try_acquire();
    DescriptorLease descriptors;
    if (permit) descriptors = DescriptorLease::shared(2);
    if (!descriptors) {
      boost::system::error_code ignored;
      accepted.socket->close(ignored);
      continue;
    }
    spawn_on(connection_strand,
             run_transport_tcp_connection(std::move(*accepted.socket), permits,
                                          std::move(permit), std::move(descriptors), bridge_key,
                                          token, port));
  }
}

namespace {

// Connects to the bridge, sends the hello and copies both ways until both directions
// have finished (or the pair is closed).
Task<void> bridge_tcp_stream(std::shared_ptr<TcpPair> pair, const std::string& key,
                             uint16_t port) {
  if (co_await pair->connect_loopback(kBridgePort)) co_return;
  // Key, kind and port go out in this order in one gathered write.
  auto hello = encode_bridge_hello(key, kBridgeKindStream, port);
  auto [wec, n] = co_await asio::async_write(pair->inner(), asio::buffer(hello),
                                             asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (wec) co_return;
  co_await pair->copy_both_ways();
}

}  // namespace

Task<void> run_transport_tcp_connection(tcp::socket client, std::shared_ptr<TryPermits> permits,
                                        TryPermits::Permit permit, DescriptorLease descriptors,
                                        std::string bridge_key, CancellationToken token,
                                        uint16_t port) {
  auto pair = std::make_shared<TcpPair>(std::move(client));
  {
    auto on_cancel = pair->close_on_cancel(token);
    co_await bridge_tcp_stream(pair, bridge_key, port);
  }
  pair->close();
  // The permit and the descriptors go back only after both sockets are closed.
  { TryPermits::Permit returned = std::move(permit); }
  { DescriptorLease returned = std::move(descriptors); }
  permits.reset();
}

}  // namespace cv
