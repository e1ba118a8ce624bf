#include "proxy/account_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/detached.h"
#include "common/limits.h"
#include "common/os/descriptors.h"
#include "proxy/host_lookup.h"
#include "proxy/origin.h"
#include "proxy/tls_client.h"

namespace cv {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// A header value may hold visible characters, spaces and tabs only.
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct Request {
  boost::urls::url origin;
  std::string path;
  std::string key;
  std::optional<std::string> json_body;
  CancellationToken cancel;
};

// What the deadline, the cancellation and the exchange share, on the exchange's
// strand: either of the first two closes the socket, which fails whatever waits.
struct Watch {
  tcp::socket* socket = nullptr;  // the lowest layer of the stream in use
  bool expired = false;
  bool cancelled = false;
  bool finished = false;  // the request is over: the socket may be gone

  void stop(bool by_deadline) {
    if (finished) return;
    (by_deadline ? expired : cancelled) = true;
    error_code ignored;
    if (socket) socket->close(ignored);
  }
  // The failure as the caller is to read it.
  Error failure(const error_code& ec) const {
    if (expired) return Error(kAccountDeadlineText);
    if (cancelled) return Error(kAccountCancelledText);
    return Error(ec.message());
  }
  bool stopped() const { return expired || cancelled; }
};


// Writes the request and reads the reply on `stream` (the socket, or TLS over it).
template <class Stream>
Task<Result<AccountReply>> exchange(Stream& stream, const Request& r, const Watch& watch) {
  bhttp::request<bhttp::string_body> out;
  out.version(11);
  out.method(bhttp::verb::post);
  out.target(r.path);
  out.set(bhttp::field::host, std::string(r.origin.encoded_host_and_port()));
  out.set(bhttp::field::authorization, "Bearer " + r.key);
  if (r.json_body) {
    out.set(bhttp::field::content_type, "application/json");
    out.body() = *r.json_body;
  }
  out.prepare_payload();
  error_code ec;
  co_await bhttp::async_write(stream, out, asio::redirect_error(kAwait, ec));
  if (ec || watch.stopped()) co_return watch.failure(ec);

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // The header's own size limit is the parser's; the body is judged after it.
  parser.body_limit(boost::none);
  co_await bhttp::async_read_header(stream, buffer, parser, asio::redirect_error(kAwait, ec));
  if (ec || watch.stopped()) co_return watch.failure(ec);

  AccountReply reply;
  reply.status = parser.get().result_int();
  const uint64_t cap = limits().proxy_reply_body;
  if (auto length = parser.content_length(); length && *length > cap) {
    reply.body_state = AccountReply::Body::kTooLarge;
    co_return reply;
  }
  // Counted as the body arrives (after the chunked framing is removed); no content
  // coding was asked for and none is undone.
  parser.body_limit(cap);
  co_await bhttp::async_read(stream, buffer, parser, asio::redirect_error(kAwait, ec));
  if (ec == bhttp::error::body_limit) {
    reply.body_state = AccountReply::Body::kTooLarge;
  } else if (ec || watch.stopped()) {
    reply.body_state = AccountReply::Body::kBroken;
    reply.body_error = watch.failure(ec).message();
  } else {
    reply.body = std::move(parser.get().body());
  }
  co_return reply;
}

// The whole request on the strand it was spawned on.
Task<std::optional<Result<AccountReply>>> run_request(Request r) {
  using Out = std::optional<Result<AccountReply>>;
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limits().proxy_request;
  if (!valid_header_value(r.key)) co_return Out(Error("failed to parse header value"));
  std::optional<uint16_t> port = origin_port(r.origin);
  if (!port) co_return Out(Error(kProxyOriginText));
  const bool secure = r.origin.scheme_id() == boost::urls::scheme::https;

  asio::ssl::context* context = nullptr;
  if (secure) {
    // Built once, on the pool: it reads the trust store's files.
    auto build = [] { return proxy_tls_context(); };
    Result<asio::ssl::context*> built = co_await run_blocking(std::move(build));
    if (!built) co_return Out(std::move(built).error());
    context = *built;
  }
  std::optional<tcp::socket> plain;
  std::optional<TlsClientStream> tls;
  if (secure) tls.emplace(ex, *context);
  else plain.emplace(ex);
  tcp::socket& socket = tls ? tls->next_layer() : *plain;

  auto watch = std::make_shared<Watch>();
  watch->socket = &socket;
  asio::steady_timer limit(ex, deadline);
  limit.async_wait([watch](error_code ec) {
    if (!ec) watch->stop(true);
  });
  auto on_cancel = r.cancel.on_cancel([watch, ex] {
    asio::post(ex, [watch] { watch->stop(false); });
  });
  // Destroyed before the streams: from then on the limit and a late cancellation
  // leave the socket alone.
  struct Finish {
    Watch& w;
    asio::steady_timer& t;
    ~Finish() {
      w.finished = true;
      w.socket = nullptr;
      t.cancel();
    }
  } finish{*watch, limit};

  std::string host(r.origin.encoded_host_address());  // IPv6 without brackets
  const bool host_is_address = r.origin.host_type() == boost::urls::host_type::ipv4 ||
                               r.origin.host_type() == boost::urls::host_type::ipv6;
  std::vector<tcp::endpoint> endpoints;
  if (host_is_address) {
    error_code ec;
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) co_return Out(Error(ec.message()));
    endpoints.emplace_back(address, *port);
  } else {
    host = r.origin.host();
    auto found = co_await lookup_host(host, *port, deadline, r.cancel);
    if (watch->stopped()) co_return Out(watch->failure({}));
    if (!found) co_return Out(std::move(found).error());
    endpoints = std::move(*found);
  }

  error_code ec = co_await connect_any(socket, endpoints, [&watch] { return watch->stopped(); });
  if (ec || watch->stopped()) co_return Out(watch->failure(ec));
  socket.set_option(tcp::no_delay(true), ec);
  if (!tls) co_return Out(co_await exchange(socket, r, *watch));

  ec = prepare_tls_client(*tls, host, host_is_address);
  if (ec) co_return Out(watch->failure(ec));
  co_await tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(kAwait, ec));
  if (ec || watch->stopped()) co_return Out(watch->failure(ec));
  co_return Out(co_await exchange(*tls, r, *watch));
}

}  // namespace

Task<Result<AccountReply>> ProxyHttpClient::post(boost::urls::url origin, std::string path,
                                                 std::string key,
                                                 std::optional<std::string> json_body,
                                                 CancellationToken cancel) const {
  Request r{std::move(origin), std::move(path), std::move(key), std::move(json_body),
            std::move(cancel)};
  // On a strand of its own: the time limit's and the cancellation's handlers and the
  // exchange never run on the two workers at once, whatever the caller runs on.
  auto strand = new_strand(co_await asio::this_coro::executor);
  Task<std::optional<Result<AccountReply>>> spawned =
      asio::co_spawn(strand, run_request(std::move(r)), asio::use_awaitable);
  std::optional<Result<AccountReply>> outcome = co_await std::move(spawned);
  co_return std::move(*outcome);
}

Result<std::shared_ptr<const ProxyHttpClient>> proxy_http_client() {
  static std::mutex mu;
  static std::shared_ptr<const ProxyHttpClient> client;
  std::lock_guard lock(mu);
  if (!client) client = std::make_shared<const ProxyHttpClient>();
  return client;
}

}  // namespace cv
