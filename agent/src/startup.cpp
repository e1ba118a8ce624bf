#include "startup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/detached.h"

namespace cv::agent {

Result<http::tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& host,
                                          uint16_t port) {
  boost::system::error_code ec;
  // Only numeric addresses are accepted; a host name such as "localhost" is not looked up and
  // fails here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return Error("AGENT_HOST is not an IP address.");
  http::tcp::endpoint endpoint(address, port);
  http::tcp::acceptor acceptor(ex);
  // Opened close-on-exec here (Asio would not), so no helper child inherits it.
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return Error("Could not listen on " + host).caused_by(errno_error().message());
  acceptor.assign(endpoint.protocol(), fd, ec);
  // The acceptor owns the descriptor only once assign succeeds; until then it has to be closed by
  // hand.
  if (ec) ::close(fd);
  // Each step runs only while ec is clear, so the first failure is the one reported. Address reuse
  // must be set before bind to have an effect.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return Error("Could not listen on " + host + ":" + std::to_string(port))
        .caused_by(ec.message());
  return acceptor;
}

namespace {

// The hooks are taken by value so the detached coroutine owns its copy; the server is a reference
// and must outlive the loop.
Task<void> secret_loop(AgentServer& server, StartupHooks hooks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await hooks.deliver_secrets();
    } catch (const std::exception& e) {
      server.log(std::string("secret delivery failed: ") + e.what());
    }
    // The wait starts after a delivery ends, so deliveries never overlap, and a failed one is
    // retried after the interval.
    timer.expires_after(hooks.secret_interval);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

Task<Status> run_agent(AgentServer& server, StartupHooks hooks, asio::any_io_executor workers,
                       std::function<void(uint16_t port)> listening) {
  const AgentConfig& config = server.config();
  if (hooks.ensure_network) {
    Status net = co_await hooks.ensure_network(config.workload_network);
    if (!net) server.log("workload network not ready yet: " + net.error().message());
  }
  if (hooks.recover) {
    Status recovered = co_await hooks.recover();
    if (!recovered) co_return std::move(recovered).error().context("Could not recover interrupted work");
  }
  auto acceptor = bind_listener(workers, config.host, config.port);
  if (!acceptor) co_return std::move(acceptor).error();
  uint16_t port = acceptor->local_endpoint().port();
  server.log("listening on " + config.host + ":" + std::to_string(port));
  if (listening) listening(port);
  if (hooks.deliver_secrets) spawn_detached(workers, secret_loop(server, hooks));
  auto ec = co_await http::accept_loop(*acceptor, workers, server.hooks());
  co_return Error("The listener stopped").caused_by(ec.message());
}

}  // namespace cv::agent
