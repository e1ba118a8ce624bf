// TCP side of the publication relay: the accept loop and one task per connection.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/detached.h"
#include "common/limits.h"
#include "network/relay.h"
#include "network/socket_address.h"
#include "os/tcp_keepalive.h"
#include "transport/select.h"
#include "transport/tcp_pair.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// Connects to the target (within the time limit), writes the PROXY line when asked
// and copies both ways. Returns when the relayed connection is over.
Task<void> carry(std::shared_ptr<TcpPair> pair, tcp::endpoint peer, uint16_t target,
                 bool proxy_header) {
  boost::system::error_code ec;
  TcpPair::ConnectStart started = pair->start_connect(target, true, ec);
  if (started == TcpPair::ConnectStart::kFailed) co_return;
  if (started == TcpPair::ConnectStart::kPending) {
    // Only a connect that is still under way needs the time limit.
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, limits().relay_connect);
    auto connected = co_await (pair->finish_connect() ||
                               limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (connected.index() == 1 || std::get<0>(connected)) co_return;
  }
  if (proxy_header) {
    tcp::endpoint local = pair->outer().local_endpoint(ec);
    if (ec) co_return;
    std::string line = proxy_v1_line(peer, local);
    auto [wec, n] = co_await asio::async_write(pair->inner(), asio::buffer(line),
                                               asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wec) co_return;
  }
  co_await pair->copy_both_ways();
}

}  // namespace

std::string proxy_v1_line(const tcp::endpoint& client, const tcp::endpoint& local) {
  std::string line = client.address().is_v4() ? "PROXY TCP4 " : "PROXY TCP6 ";
  line += ip_text(client.address());
  line += ' ';
  line += ip_text(local.address());
  line += ' ';
  line += std::to_string(client.port());
  line += ' ';
  line += std::to_string(local.port());
  line += "\r\n";
  return line;
}

Task<void> relay_tcp_connection(tcp::socket client, tcp::endpoint peer, uint16_t target,
                                bool proxy_header, bool tuned, CancellationToken cancel,
                                RelayTcpHold hold) {
  if (!tuned) tune_relayed_socket(client.native_handle());
  auto pair = std::make_shared<TcpPair>(std::move(client));
  {
    auto on_cancel = pair->close_on_cancel(cancel);
    co_await carry(pair, peer, target, proxy_header);
  }
  pair->close();
  // What the connection held goes back only after both connections are closed.
  { RelayTcpHold returned = std::move(hold); }
}

Task<void> run_relay_tcp_listener(tcp::acceptor listener, std::vector<SourceNetwork> sources,
                                  uint16_t target, bool proxy_header, CancellationToken cancel) {
  auto permits = std::make_shared<TryPermits>(kRelayConnectionPermits);
  auto shares = std::make_shared<SourceShares>(limits().relay_source_share);
  // Options set once on the listener, where its connections inherit them; those
  // that completed their handshake before are tuned one by one.
  const bool inherits = tune_relay_listener(listener.native_handle());
  bool inheriting = false;  // a connection was seen to carry the listener's options
  auto& io = Runtime::current()->io();
  for (;;) {
    Strand strand = new_strand(io.get_executor());
    AcceptOutcome accepted = co_await select_cancel_or_accept(cancel, listener, strand);
    if (accepted.cancelled) break;
    if (accepted.error) {
      if (!co_await pause_after_accept_error(cancel, accepted.error)) break;
      continue;
    }
    // Every refusal below closes the connection at once (with the outcome).
    boost::system::error_code ec;
    tcp::endpoint peer = accepted.socket->remote_endpoint(ec);
    if (ec) continue;  // gone before we looked
    // A dashboard relay admits everyone: the edge applies the allow-list to the
    // address that the PROXY line carries.
    if (!proxy_header && !source_admitted(sources, peer.address())) continue;
    RelayTcpHold hold{permits, permits->try_acquire(), {}, {}};
    if (!hold.permit) continue;
    hold.place = shares->try_take(peer.address());
    if (!hold.place) continue;
    hold.descriptors = DescriptorLease::shared(2);
    if (!hold.descriptors) continue;
    if (inherits && !inheriting) inheriting = has_relay_tuning(accepted.socket->native_handle());
    spawn_on(strand, relay_tcp_connection(std::move(*accepted.socket), peer, target, proxy_header,
                                          inheriting, cancel, std::move(hold)));
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace cv
