#include "proxy/host_lookup.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/os/descriptors.h"

namespace cv {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

// What the look-up thread and the waiter share; the waiter may be long gone when
// the thread finishes.
struct Lookup {
  std::mutex mu;
  std::optional<Result<std::vector<tcp::endpoint>>> answer;
  CancellationToken answered;
};

Result<std::vector<tcp::endpoint>> resolve_blocking(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return errno_error();
    return Error(::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(found);
  if (endpoints.empty()) return Error(::gai_strerror(EAI_NONAME));
  return endpoints;
}

}  // namespace

Task<Result<std::vector<tcp::endpoint>>> lookup_host(std::string host, uint16_t port,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     CancellationToken cancel) {
  if (cancel.cancelled()) co_return Error(kLookupCancelledText);
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] {
      Result<std::vector<tcp::endpoint>> answer = resolve_blocking(host, port);
      {
        std::lock_guard lock(lookup->mu);
        lookup->answer.emplace(std::move(answer));
      }
      lookup->answered.cancel();
    }).detach();
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }

  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, deadline);
  auto answered = lookup->answered.wait();
  auto expired = limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cancelled = cancel.wait();
  auto first = co_await (std::move(answered) || std::move(expired) || std::move(cancelled));
  if (first.index() == 2 || cancel.cancelled()) co_return Error(kLookupCancelledText);
  std::lock_guard lock(lookup->mu);
  if (first.index() == 1 || !lookup->answer) co_return Error(kLookupDeadlineText);
  co_return std::move(*lookup->answer);
}

Task<boost::system::error_code> connect_any(asio::ip::tcp::socket& socket,
                                            const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                            std::function<bool()> stopped) {
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& endpoint : endpoints) {
    if (stopped()) break;
    int fd = os::open_socket(endpoint.protocol().family(), SOCK_STREAM, 0,
                             os::Blocking::kNonBlocking);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    boost::system::error_code ignored;
    socket.close(ignored);
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return ec;
    last = ec;
  }
  co_return last;
}

}  // namespace cv
