/*
 * Opens connections to the container engine's Unix socket and builds the escaped targets and the
 * errors that go with them. Both connect functions take a fresh descriptor from the same helper
 * and differ in whether they suspend the coroutine or block the calling thread. The caller owns
 * the connected socket it gets back.
 */
#include "engine/engine_request.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cv::agent::engine {

using boost::system::error_code;

namespace {

// Opened by hand so the descriptor is close-on-exec from the start (no helper
// child ever inherits an engine connection).
Result<LocalSocket> cloexec_socket(const asio::any_io_executor& ex) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error().context("container engine socket failed");
  LocalSocket sock(ex);
  error_code ec;
  sock.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves the descriptor with us, so it is closed by hand; after a successful one
  // `sock` owns and closes it.
  if (ec) {
    ::close(fd);
    return engine_io_error("socket", ec);
  }
  return sock;
}

Error unreachable(const std::string& socket_path, const error_code& ec) {
  return Error(ec.message()).context("Cannot reach the container engine at " + socket_path);
}

}  // namespace

Error engine_io_error(std::string_view what, const error_code& ec) {
  return Error(ec.message()).context("container engine " + std::string(what) + " failed");
}

// The path is a reference held across the suspension, so the caller's string must live until the
// task is done.
Task<Result<LocalSocket>> connect_engine(const std::string& socket_path) {
  auto sock = cloexec_socket(co_await asio::this_coro::executor);
  if (!sock.ok()) co_return std::move(sock).error();
  error_code ec;
  co_await sock->async_connect(asio::local::stream_protocol::endpoint(socket_path),
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return unreachable(socket_path, ec);
  co_return std::move(sock).value();
}

Result<LocalSocket> connect_engine_blocking(asio::io_context& io, const std::string& socket_path) {
  auto sock = cloexec_socket(io.get_executor());
  if (!sock.ok()) return std::move(sock).error();
  error_code ec;
  sock->connect(asio::local::stream_protocol::endpoint(socket_path), ec);
  if (ec) return unreachable(socket_path, ec);
  return std::move(sock).value();
}

std::string query_escape(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, because a negative char is undefined for isalnum and would index
  // before `hex`. A space (0x20) becomes "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Slashes of the path are escaped too: "/app/a b" is sent as "path=%2Fapp%2Fa%20b".
std::string archive_target(std::string_view container, std::string_view path) {
  return "/containers/" + query_escape(container) + "/archive?path=" + query_escape(path);
}

}  // namespace cv::agent::engine
