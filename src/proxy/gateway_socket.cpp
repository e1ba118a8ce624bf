#include "proxy/gateway_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "common/limits.h"
#include "common/os/descriptors.h"
#include "proxy/host_lookup.h"
#include "proxy/origin.h"
#include "proxy/tls_client.h"

namespace cv {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::use_awaitable;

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
  bool expired = false;
  bool cancelled = false;
  // Tells a callback that was already queued when the connect succeeded to leave the socket alone.
  bool finished = false;

  void stop() { socket->drop(); }
};


}  // namespace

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
  if (!valid_header_value(token)) co_return Error(kInvalidHeaderValueText);
  std::string authorization = "Bearer " + token;

  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<ConnectWatch>();
  if (secure) {
    // Built once, on the pool: it reads the trust store's files.
    auto build = [] { return proxy_tls_context(); };
    Result<asio::ssl::context*> tls = co_await run_blocking(std::move(build));
    if (!tls) co_return std::move(tls).error();
    watch->socket = std::make_shared<GatewaySocket>(ex, **tls);
  } else {
    watch->socket = std::make_shared<GatewaySocket>(ex);
  }
  GatewaySocket& socket = *watch->socket;

  // Both the deadline and the cancellation stop the connection by closing what it
  // waits on; the step that fails then reports which of them it was.
  const auto connect_deadline = std::chrono::steady_clock::now() + limits().proxy_gateway_connect;
  asio::steady_timer deadline(ex, connect_deadline);
  deadline.async_wait([watch](boost::system::error_code ec) {
    if (ec || watch->finished) return;
    watch->expired = true;
    watch->stop();
  });
  auto on_cancel = cancel.on_cancel([watch, ex] {
    asio::post(ex, [watch] {
      if (watch->finished) return;
      watch->cancelled = true;
      watch->stop();
    });
  });
  auto failure = [&watch](const boost::system::error_code& ec) -> Error {
    if (watch->expired) return Error(kDeadlineText);
    if (watch->cancelled) return Error(kConnectCancelledText);
    return Error(ec.message());
  };

  std::string host(url.encoded_host_address());  // IPv6 without brackets
  const bool host_is_address = url.host_type() == boost::urls::host_type::ipv4 ||
                               url.host_type() == boost::urls::host_type::ipv6;
  if (!host_is_address) host = url.host();
  // The plan's gateway was checked when it was read; a socket URL made elsewhere is
  // checked here, so no port outside 1-65535 ever reaches a connect.
  std::optional<uint16_t> port = origin_port(url);
  if (!port) co_return Error(kInvalidGatewayUrlText);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> endpoints;
  if (host_is_address) {
    asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) co_return Error(ec.message());
    endpoints.emplace_back(address, *port);
  } else {
    // Bounded by the same limit and the same cancellation as the rest.
    auto found = co_await lookup_host(host, *port, connect_deadline, cancel);
    if (watch->expired) co_return Error(kDeadlineText);
    if (watch->cancelled) co_return Error(kConnectCancelledText);
    if (!found) co_return std::move(found).error();
    endpoints = std::move(*found);
  }

  tcp::socket& tcp_socket = socket.transport().socket();
  ec = co_await connect_any(tcp_socket, endpoints,
                         [&watch] { return watch->expired || watch->cancelled; });
  if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  // Before the handshake, so that the upgrade request is not held back.
  tcp_socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return failure(ec);

  if (auto* tls = socket.transport().tls()) {
    ec = prepare_tls_client(*tls, host, host_is_address);
    if (ec) co_return failure(ec);
    co_await tls->async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(kAwait, ec));
    if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  }

  socket.stream().set_option(websocket::stream_base::decorator(
      [authorization](websocket::request_type& req) {
        req.set(beast::http::field::authorization, authorization);
      }));
  std::string host_header(url.encoded_host_and_port());
  std::string target(url.encoded_path());
  co_await socket.stream().async_handshake(host_header, target, asio::redirect_error(kAwait, ec));
  if (ec || watch->expired || watch->cancelled) co_return failure(ec);
  socket.transport().begin_frames();

  watch->finished = true;
  deadline.cancel();
  co_return watch->socket;
}

}  // namespace cv
