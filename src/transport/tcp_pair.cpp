/*
 * Joins an accepted connection to a loopback one. The caller connects the inner socket, sends
 * whatever must come first on it, then starts the copy, which runs one coroutine per direction and
 * waits until both have counted themselves out. Sockets and counter have no lock, so everything
 * here runs on the outer socket's executor.
 */
#include "transport/tcp_pair.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/os/descriptors.h"

namespace cv {

using asio::ip::tcp;

TcpPair::TcpPair(tcp::socket outer)
    : outer_(std::move(outer)),
      inner_(outer_.get_executor()),
      done_(outer_.get_executor(), asio::steady_timer::time_point::max()) {}

void TcpPair::close() {
  boost::system::error_code ignored;
  outer_.close(ignored);
  inner_.close(ignored);
}

CancellationToken::Registration TcpPair::close_on_cancel(const CancellationToken& token) {
  // The token may fire on any thread; the sockets are only touched on their executor.
  auto self = shared_from_this();
  auto ex = outer_.get_executor();
  // Both lambdas hold the pair, so it outlives a close that is still queued.
  return token.on_cancel([self, ex] { asio::post(ex, [self] { self->close(); }); });
}

Task<boost::system::error_code> TcpPair::connect_loopback(uint16_t port) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code ec;
  inner_.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return ec;
  }
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await inner_.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  co_return cec;
}

Task<void> TcpPair::copy_direction(tcp::socket& from, tcp::socket& to) {
  auto self = shared_from_this();
  auto buf = std::make_unique_for_overwrite<char[]>(kTcpCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kTcpCopyBuffer),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      // Shuts only the send side: a client that finishes its request early can still receive the
      // answer.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      break;
    }
    if (ec) {
      // Closing both sockets also fails the other direction's pending operation, so that one ends
      // and counts down too.
      close();
      break;
    }
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) {
      close();
      break;
    }
  }
  if (--running_ == 0) done_.cancel();
}

Task<void> TcpPair::copy_both_ways() {
  auto ex = co_await asio::this_coro::executor;
  // Set before either spawn, so one direction ending early gives 1, not 0.
  running_ = 2;
  asio::co_spawn(ex, copy_direction(outer_, inner_), asio::detached);
  asio::co_spawn(ex, copy_direction(inner_, outer_), asio::detached);
  // Cancelling a timer wakes only waits already pending. Had both directions finished by now, this
  // wait would never end, hence the check.
  if (running_ > 0) co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace cv
