/*
 * Opens an authenticated WebSocket to the gateway, over plain TCP or TLS, and wraps its reads and
 * writes so that errors come back as values. connect_gateway_socket resolves the host, connects,
 * does the TLS handshake and then the WebSocket upgrade, suspending on the caller's strand at each
 * step. A watch object shared with the deadline timer and the cancel callback lets either of them
 * close the socket under the pending step, which then fails and is reported as a timeout or a
 * cancellation. Secure sockets share one TLS context, built on first use.
 */
#include "proxy/gateway_socket.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/limits.h"
#include "common/os/descriptors.h"

namespace cv {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::use_awaitable;

// Guards trust_file, which is set on one thread and may be read on a pool thread.
std::mutex trust_mu;
std::string trust_file;  // "" : the system's root store

// The one TLS client context of the process: peer verification against the trust
// store, TLS 1.2 or later.
Result<asio::ssl::context*> gateway_tls_context() {
  static std::once_flag once;
  static std::optional<asio::ssl::context> context;
  static std::string failure;
  // A failed build returns normally, so it counts as done: `failure` is kept and given to later
  // callers, with no second attempt.
  std::call_once(once, [] {
    std::string file;
    {
      std::lock_guard lock(trust_mu);
      file = trust_file;
    }
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    boost::system::error_code ec;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1,
                    ec);
    // Each step runs only while `ec` is clear, so the first error is the one reported.
    if (!ec) {
      if (file.empty()) ctx.set_default_verify_paths(ec);
      else ctx.load_verify_file(file, ec);
    }
    if (!ec) ctx.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) {
      failure = ec.message();
      return;
    }
    context.emplace(std::move(ctx));
  });
  if (!context) return Error(failure);
  // The context is static and never replaced once built, so the pointer stays valid for later
  // connections.
  return &*context;
}

// stream_truncated means the peer closed TCP without the TLS closing message; that is treated as
// an end, not an error.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated;
}

// A header value may hold visible characters, spaces and tabs only.
bool valid_header_value(std::string_view v) {
  // Carriage return (0x0d) and line feed (0x0a) fall below 0x20 and are refused, as they would end
  // the header line early. The loop variable is unsigned so that bytes from 0x80 up pass instead
  // of comparing as negative.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// What the deadline, the cancellation and the connect steps share. Everything runs
// on the caller's strand; the cancellation callback posts there.
struct ConnectWatch {
  std::shared_ptr<GatewaySocket> socket;
  // Set only while a name lookup is pending.
  std::shared_ptr<tcp::resolver> resolver;
  bool expired = false;
  bool cancelled = false;
  // Tells a callback that was already queued when the connect succeeded to leave the socket alone.
  bool finished = false;

  void stop() {
    // Closing the socket would not wake a pending lookup, so the resolver is cancelled separately.
    if (resolver) resolver->cancel();
    socket->drop();
  }
};

// Opens `socket` close-on-exec and connects it to one of `endpoints`, in order.
Task<boost::system::error_code> connect_any(tcp::socket& socket,
                                            const tcp::resolver::results_type& endpoints,
                                            const ConnectWatch& watch) {
  // Returned as it is when there are no endpoints or the connect was stopped before the first
  // attempt.
  boost::system::error_code last = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    // stop() only fails the attempt in progress; without this test the loop would go on to the
    // next address with a new descriptor.
    if (watch.expired || watch.cancelled) break;
    tcp::endpoint endpoint = entry.endpoint();
    int fd = os::open_socket(endpoint.protocol().family(), SOCK_STREAM, 0,
                             os::Blocking::kNonBlocking);
    if (fd < 0) {
      last = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    boost::system::error_code ec;
    boost::system::error_code ignored;
    // The previous attempt leaves its descriptor in `socket`, and assign fails on a socket that is
    // still open.
    socket.close(ignored);
    socket.assign(endpoint.protocol(), fd, ec);
    // The descriptor is still ours after a failed assign, so it is closed by hand.
    if (ec) {
      ::close(fd);
      last = ec;
      continue;
    }
    co_await socket.async_connect(endpoint, asio::redirect_error(kAwait, ec));
    if (!ec) co_return ec;
    last = ec;
  }
  co_return last;
}

// Turns on SNI and the host-name check of the peer's certificate for `host`.
boost::system::error_code prepare_tls(GatewayTransport::tls_stream& tls, const std::string& host,
                                      bool host_is_address) {
  SSL* ssl = tls.native_handle();
  auto fail = [] {
    return boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                     asio::error::get_ssl_category());
  };
  if (host_is_address) {
    // SNI carries names only; an address literal is checked against the
    // certificate's IP entries.
    if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host.c_str()) != 1) return fail();
  } else {
    // Two separate settings: the first tells the server which name is wanted, the second sets the
    // name its certificate is checked against. SNI alone checks nothing.
    if (::SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return fail();
    if (::SSL_set1_host(ssl, host.c_str()) != 1) return fail();
  }
  boost::system::error_code ec;
  tls.set_verify_mode(asio::ssl::verify_peer, ec);
  return ec;
}

}  // namespace

// Has an effect only before the first secure connection, because the context reads the file name
// once.
void use_gateway_trust_file_for_tests(std::string ca_file) {
  std::lock_guard lock(trust_mu);
  trust_file = std::move(ca_file);
}

Result<boost::urls::url> gateway_socket_url(const boost::urls::url& gateway,
                                            std::string_view path) {
  boost::urls::url url = gateway;
  // `path` must already be percent-encoded; a broken escape such as "%zz" is returned as an error.
  auto encoded = boost::urls::make_pct_string_view(path);
  if (!encoded) return Error(encoded.error().message());
  url.set_encoded_path(*encoded);
  if (!url.has_authority() || url.host().empty()) return Error(kInvalidGatewayUrlText);
  url.set_scheme(url.scheme_id() == boost::urls::scheme::https ? "wss" : "ws");
  return url;
}

GatewaySocket::GatewaySocket(asio::any_io_executor ex) : ws_(ex) { apply_settings(); }

GatewaySocket::GatewaySocket(asio::any_io_executor ex, asio::ssl::context& tls) : ws_(ex, tls) {
  apply_settings();
}

void GatewaySocket::apply_settings() {
  ws_.read_message_max(kGatewayMessageLimit);
  ws_.write_buffer_bytes(kGatewayMessageLimit);
  // One write then goes out as one frame instead of being split at the write buffer's size.
  ws_.auto_fragment(false);
  // Our own limits bound the upgrade; the gateway's silence is judged by the
  // listen session, and we never ping.
  websocket::stream_base::timeout none{};
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws_.set_option(none);
  // Beast calls this only during a read, so a socket nobody reads reports no pings or pongs.
  // Capturing `this` requires that the object stays where it was built.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (!control_) return;
    if (kind == websocket::frame_type::ping) control_(Control::kPing);
    else if (kind == websocket::frame_type::pong) control_(Control::kPong);
  });
}

Task<GatewayRead> GatewaySocket::read(beast::flat_buffer& buffer) {
  // async_read appends, so without this the previous message would still be in front of the new
  // one. Callers must be done with the old bytes before they read again.
  buffer.clear();
  boost::system::error_code ec;
  co_await ws_.async_read(buffer, asio::redirect_error(kAwait, ec));
  GatewayRead out;
  if (!ec) {
    out.kind = ws_.got_text() ? GatewayRead::kText : GatewayRead::kBinary;
  } else {
    out.kind = is_end_of_stream(ec) ? GatewayRead::kEnded : GatewayRead::kError;
    out.error = ec;
  }
  co_return out;
}

Task<boost::system::error_code> GatewaySocket::write_text(std::string_view text) {
  // The text or binary choice stays set on the stream, so each writer sets its own before writing.
  // Beast allows one write at a time: a caller has to await one before starting the next.
  ws_.text(true);
  boost::system::error_code ec;
  co_await ws_.async_write(asio::buffer(text.data(), text.size()),
                           asio::redirect_error(kAwait, ec));
  co_return ec;
}

Task<boost::system::error_code> GatewaySocket::write_binary(asio::const_buffer bytes) {
  ws_.binary(true);
  boost::system::error_code ec;
  // The bytes are not copied first, so the caller's buffer must stay unchanged until this returns.
  co_await ws_.async_write(bytes, asio::redirect_error(kAwait, ec));
  co_return ec;
}

Task<Result<std::shared_ptr<GatewaySocket>>> connect_gateway_socket(boost::urls::url gateway,
                                                                    std::string path,
                                                                    std::string token,
                                                                    CancellationToken cancel) {
  Result<boost::urls::url> made = gateway_socket_url(gateway, path);
  if (!made) co_return std::move(made).error();
  boost::urls::url url = std::move(*made);
  const bool secure = url.scheme_id() == boost::urls::scheme::wss;
  // Checked before any network work, so a bad token opens no connection.
  if (!valid_header_value(token)) co_return Error(kInvalidHeaderValueText);
  std::string authorization = "Bearer " + token;

  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ConnectWatch>();
  if (secure) {
    // Built once, on the pool: it reads the trust store's files.
    auto build = [] { return gateway_tls_context(); };
    Result<asio::ssl::context*> tls = co_await run_blocking(std::move(build));
    if (!tls) co_return std::move(tls).error();
    watch->socket = std::make_shared<GatewaySocket>(ex, **tls);
  } else {
    watch->socket = std::make_shared<GatewaySocket>(ex);
  }
  GatewaySocket& socket = *watch->socket;

  // Both the deadline and the cancellation stop the connection by closing what it
  // waits on; the step that fails then reports which of them it was.
  asio::steady_timer deadline(ex, limits().proxy_gateway_connect);
  deadline.async_wait([watch](boost::system::error_code ec) {
    // `ec` is set when the timer was cancelled; `finished` covers a handler that was already
    // queued by then.
    if (ec || watch->finished) return;
    watch->expired = true;
    watch->stop();
  });
  auto on_cancel = cancel.on_cancel([watch, ex] {
    // The watch's flags have no lock, so they are changed only on the strand.
    asio::post(ex, [watch] {
      if (watch->finished) return;
      watch->cancelled = true;
      watch->stop();
    });
  });
  auto failure = [&watch](const boost::system::error_code& ec) -> Error {
    // The flags go before `ec`, which after a stop would merely say that the operation was
    // aborted.
    if (watch->expired) return Error(kDeadlineText);
    if (watch->cancelled) return Error(kConnectCancelledText);
    return Error(ec.message());
  };

  std::string host(url.encoded_host_address());  // IPv6 without brackets
  const bool host_is_address = url.host_type() == boost::urls::host_type::ipv4 ||
                               url.host_type() == boost::urls::host_type::ipv6;
  // A name is taken percent-decoded, the form the lookup, SNI and the certificate check work with.
  if (!host_is_address) host = url.host();
  std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");

  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  if (host_is_address) {
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) co_return Error(ec.message());
    // An address literal skips the lookup and becomes a list of one, so connect_any handles both
    // cases.
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<uint16_t>(std::stoul(port))), host, port);
  } else {
    watch->resolver = std::make_shared<tcp::resolver>(ex);
    endpoints = co_await watch->resolver->async_resolve(host, port,
                                                        asio::redirect_error(kAwait, ec));
    watch->resolver.reset();
    // The flags are tested beside `ec` because a stop can arrive after the step has succeeded but
    // before this coroutine resumes; `ec` is then clear although the socket is closed. The same
    // test follows the later steps that suspend.
    if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  }

  tcp::socket& tcp_socket = socket.transport().socket();
  ec = co_await connect_any(tcp_socket, endpoints, *watch);
  if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  // Before the handshake, so that the upgrade request is not held back.
  tcp_socket.set_option(tcp::no_delay(true), ec);
  // No flag test is needed: nothing has suspended since the last one.
  if (ec) co_return failure(ec);

  if (auto* tls = socket.transport().tls()) {
    ec = prepare_tls(*tls, host, host_is_address);
    if (ec) co_return failure(ec);
    co_await tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(kAwait, ec));
    if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  }

  // Beast calls the decorator while it builds the upgrade request, so it has to be set before the
  // handshake.
  socket.stream().set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
      }));
  // Unlike `host`, this keeps the brackets of an IPv6 address, and it has a port only if the URL
  // names one.
  std::string host_header(url.encoded_host_and_port());
  std::string target(url.encoded_path());
  co_await socket.stream().async_handshake(host_header, target, asio::redirect_error(kAwait, ec));
  if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  socket.transport().begin_frames();

  // Set before the timer is cancelled and without suspending in between, so no late deadline or
  // cancellation can close the socket being handed over.
  watch->finished = true;
  deadline.cancel();
  co_return watch->socket;
}

}  // namespace cv
