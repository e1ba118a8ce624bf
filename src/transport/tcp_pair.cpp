#include "transport/tcp_pair.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/descriptor_budget.h"
#include "common/os/descriptors.h"
#include "os/socket_splice.h"
#include "os/tcp_keepalive.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

boost::system::error_code errno_code(int err) {
  return boost::system::error_code(err, boost::system::system_category());
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A pipe and the two descriptors it holds of the process's budget.
struct LeasedPipe {
  os::SplicePipe pipe;
  DescriptorLease lease;
};

// The calling worker thread's spare pipes. A pass may take a pipe on one worker and
// give it back on the other; each list is only ever touched by its own thread.
std::vector<LeasedPipe>& spare_pipes() {
  thread_local std::vector<LeasedPipe> spare;
  return spare;
}

// The pipe of one spliced pass, counting what it holds. At the end of the pass it
// goes back to the spares only when empty: a pipe that still holds bytes (its pass
// ended by an error or a close) is closed with them, so no byte ever reaches another
// connection.
class PassPipe {
 public:
  // A spare pipe, or a new one; an empty one when the budget or the host refuses.
  static PassPipe take() {
    PassPipe p;
    auto& spare = spare_pipes();
    if (!spare.empty()) {
      p.held_ = std::move(spare.back());
      spare.pop_back();
      return p;
    }
    DescriptorLease lease = DescriptorLease::shared(2);
    if (!lease) return p;
    os::SplicePipe pipe = os::SplicePipe::open();
    if (!pipe) return p;
    p.held_ = LeasedPipe{std::move(pipe), std::move(lease)};
    return p;
  }
  PassPipe() = default;
  PassPipe(const PassPipe&) = delete;
  PassPipe& operator=(const PassPipe&) = delete;
  PassPipe(PassPipe&& other) noexcept
      : held_(std::move(other.held_)), pending_(std::exchange(other.pending_, 0)) {}
  ~PassPipe() { give_back(); }

  explicit operator bool() const { return static_cast<bool>(held_.pipe); }
  size_t pending() const { return pending_; }

  ssize_t fill(int from) {
    ssize_t n = held_.pipe.fill(from, held_.pipe.capacity() - pending_);
    if (n > 0) pending_ += static_cast<size_t>(n);
    return n;
  }
  ssize_t drain(int to) {
    ssize_t n = held_.pipe.drain(to, pending_);
    if (n > 0) pending_ -= static_cast<size_t>(n);
    return n;
  }

  void give_back() {
    if (!held_.pipe) return;
    auto& spare = spare_pipes();
    if (pending_ == 0 && spare.size() < kSparePipesPerThread) spare.push_back(std::move(held_));
    held_ = LeasedPipe{};  // closes a pipe not kept, and returns its descriptors
    pending_ = 0;
  }

 private:
  LeasedPipe held_;
  size_t pending_ = 0;
};

}  // namespace

TcpPair::TcpPair(tcp::socket outer) : outer_(std::move(outer)), inner_(outer_.get_executor()) {}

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

TcpPair::ConnectStart TcpPair::start_connect(uint16_t port, bool tuned,
                                             boost::system::error_code& error) {
  int fd = os::open_socket(AF_INET, SOCK_STREAM, 0, os::Blocking::kNonBlocking);
  if (fd < 0) {
    error = errno_code(errno);
    return ConnectStart::kFailed;
  }
  // Set before the connect, the options hold from the first segment on.
  if (tuned) tune_relayed_socket(fd);
  inner_.assign(tcp::v4(), fd, error);
  if (error) {
    ::close(fd);
    return ConnectStart::kFailed;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return ConnectStart::kConnected;
  if (errno != EINPROGRESS && errno != EINTR) {
    error = errno_code(errno);
    return ConnectStart::kFailed;
  }
  // Over loopback the handshake (or the refusal) has been processed by the time the
  // connect call returns; a look without waiting tells which.
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1) return ConnectStart::kPending;
  if (ready.revents & (POLLERR | POLLHUP)) {
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    error = errno_code(soerr != 0 ? soerr : ECONNREFUSED);
    return ConnectStart::kFailed;
  }
  return (ready.revents & POLLOUT) ? ConnectStart::kConnected : ConnectStart::kPending;
}

Task<boost::system::error_code> TcpPair::finish_connect() {
  auto [ec] = co_await inner_.async_wait(tcp::socket::wait_write,
                                         asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ec;
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(inner_.native_handle(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
    co_return errno_code(errno);
  co_return errno_code(soerr);
}

Task<boost::system::error_code> TcpPair::connect_loopback(uint16_t port) {
  boost::system::error_code ec;
  if (start_connect(port, false, ec) != ConnectStart::kPending) co_return ec;
  co_return co_await finish_connect();
}

Task<bool> TcpPair::splice_direction(tcp::socket& from, tcp::socket& to) {
  for (;;) {
    PassPipe pipe = PassPipe::take();
    if (!pipe) co_return false;
    // The next read is tried at once; only when nothing waits does the direction
    // wait for the socket, and then it holds no pipe.
    ssize_t n = pipe.fill(from.native_handle());
    if (n < 0) {
      int err = errno;
      if (!would_block(err)) break;
      pipe.give_back();
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    if (n == 0) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return true;
    }
    while (pipe.pending() > 0) {
      ssize_t m = pipe.drain(to.native_handle());
      if (m > 0) continue;
      if (m < 0 && would_block(errno)) {
        auto [ec] = co_await to.async_wait(tcp::socket::wait_write,
                                           asio::as_tuple(asio::use_awaitable));
        if (!ec) continue;
      }
      close();
      co_return true;
    }
  }
  close();
  co_return true;
}

Task<void> TcpPair::buffered_direction(tcp::socket& from, tcp::socket& to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kTcpCopyBuffer);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf.get(), kTcpCopyBuffer),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(buf.get(), n),
                                                     asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) break;
  }
  close();
}

Task<void> TcpPair::copy_direction(tcp::socket& from, tcp::socket& to) {
  auto self = shared_from_this();
  if (os::socket_splice_available() && co_await splice_direction(from, to)) co_return;
  co_await buffered_direction(from, to);
}

Task<void> TcpPair::copy_both_ways() {
  co_await (copy_direction(outer_, inner_) && copy_direction(inner_, outer_));
}

}  // namespace cv
