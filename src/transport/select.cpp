/*
 * Races a cancellation token against a socket with Asio's `||` operator. The token is the first
 * operand, so index 0 of the result means cancelled. Cancellation and socket errors come back as
 * fields of an outcome, not as exceptions. An accept loop pairs the accept call with the pause
 * function, which decides whether the loop survives a failure.
 */
#include "transport/select.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/limits.h"
#include "common/os/descriptors.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

Task<AcceptOutcome> select_cancel_or_accept(const CancellationToken& token,
                                            tcp::acceptor& acceptor,
                                            asio::any_io_executor socket_executor) {
  AcceptOutcome out;
  for (;;) {
    // Waits for readability without accepting, so a cancelled wait cannot lose a connection that
    // was already taken.
    auto ready = co_await (token.wait() ||
                           acceptor.async_wait(tcp::acceptor::wait_read,
                                               asio::as_tuple(asio::use_awaitable)));
    if (ready.index() == 0) {
      out.cancelled = true;
      co_return out;
    }
    if (auto [ec] = std::get<1>(ready); ec) {
      out.error = ec;
      co_return out;
    }
    // Accepted close-on-exec (atomically where the host allows), so a child spawned
    // on another thread at that moment never inherits it.
    int fd = os::accept_connection(acceptor.native_handle());
    if (fd < 0) {
      // Another waiter took it, or the client went away before we got to it.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      out.error = boost::system::error_code(errno, boost::system::system_category());
      co_return out;
    }
    // Built on the caller's executor, not the acceptor's, which lets a listener give each
    // connection its own strand.
    tcp::socket socket(socket_executor);
    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
    // ec carries a failure of either step. Until assign succeeds the descriptor still belongs to
    // this function, hence the manual close.
    if (!ec) socket.assign(local.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      out.error = ec;
      co_return out;
    }
    out.socket.emplace(std::move(socket));
    co_return out;
  }
}

bool is_passing_accept_error(const boost::system::error_code& ec) {
  // The first two differ in scope: the process's own descriptor limit (EMFILE) and the system-wide
  // one (ENFILE).
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::interrupted;
}

Task<bool> pause_after_accept_error(const CancellationToken& token,
                                    const boost::system::error_code& ec) {
  if (!is_passing_accept_error(ec)) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // When descriptors run out, the connection stays queued and the acceptor stays readable, so
  // retrying at once would spin.
  asio::steady_timer pause(ex, limits().accept_pause);
  auto rest = co_await (token.wait() || pause.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return rest.index() != 0;
}

Task<RecvOutcome> select_cancel_or_udp_recv_from(const CancellationToken& token,
                                                 udp::socket& socket,
                                                 asio::mutable_buffer buffer,
                                                 udp::endpoint& sender) {
  RecvOutcome out;
  // The pending receive writes into the caller's buffer and sender, so both must outlive this
  // call.
  auto got = co_await (token.wait() ||
                       socket.async_receive_from(buffer, sender,
                                                 asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 0) {
    out.cancelled = true;
    co_return out;
  }
  auto [ec, n] = std::get<1>(got);
  out.error = ec;
  // Zero without an error is an empty datagram, not an end of stream.
  out.size = n;
  co_return out;
}

}  // namespace cv
