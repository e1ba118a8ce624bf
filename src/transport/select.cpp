#include "transport/select.h"

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/limits.h"
#include "common/os/descriptors.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// While it lives, the token firing cancels what `io` has pending, on the strand `ex`
// where its owner runs; a cancel posted just before the guard ends finds nothing.
template <class IoObject>
class CancelOnToken {
 public:
  CancelOnToken(const CancellationToken& token, IoObject& io, asio::any_io_executor ex)
      : target_(std::make_shared<IoObject*>(&io)) {
    registration_ = token.on_cancel([target = target_, ex] {
      asio::post(ex, [target] {
        if (!*target) return;
        boost::system::error_code ignored;
        (*target)->cancel(ignored);
      });
    });
  }
  // Runs on the strand, so no posted cancel is running at the same time.
  ~CancelOnToken() { *target_ = nullptr; }

 private:
  std::shared_ptr<IoObject*> target_;
  CancellationToken::Registration registration_;
};

}  // namespace

Task<AcceptOutcome> select_cancel_or_accept(const CancellationToken& token,
                                            tcp::acceptor& acceptor,
                                            asio::any_io_executor socket_executor) {
  AcceptOutcome out;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (token.cancelled()) {
      out.cancelled = true;
      co_return out;
    }
    boost::system::error_code waited;
    {
      CancelOnToken guard(token, acceptor, ex);
      std::tie(waited) = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                      asio::as_tuple(asio::use_awaitable));
    }
    if (token.cancelled()) {
      out.cancelled = true;
      co_return out;
    }
    if (waited) {
      out.error = waited;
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
    tcp::socket socket(socket_executor);
    boost::system::error_code ec;
    tcp::endpoint local = acceptor.local_endpoint(ec);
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

bool is_passing_receive_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::interrupted || is_shortage_error(ec);
}

bool is_shortage_error(const boost::system::error_code& ec) {
  return ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

Task<RecvOutcome> select_cancel_or_udp_recv_from(const CancellationToken& token,
                                                 udp::socket& socket,
                                                 asio::mutable_buffer buffer,
                                                 udp::endpoint& sender) {
  RecvOutcome out;
  if (token.cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  size_t n = 0;
  {
    CancelOnToken guard(token, socket, ex);
    std::tie(ec, n) = co_await socket.async_receive_from(buffer, sender,
                                                         asio::as_tuple(asio::use_awaitable));
  }
  if (token.cancelled()) {
    out.cancelled = true;
    co_return out;
  }
  out.error = ec;
  out.size = n;
  co_return out;
}

}  // namespace cv
