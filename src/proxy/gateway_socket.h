// A WebSocket to the relay gateway: a rule's listen socket or one flow socket. Both
// use the same settings: messages and frames at most 131,072 bytes, every message
// one frame, our frames masked and a masked frame from the gateway refused (as RFC
// 6455 has it), no pings of our own and no idle time-out, TCP no-delay. Pings from
// the gateway are answered with pongs by the reads. No close frame ever leaves: an
// ended socket is dropped (see gateway_transport.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/url.hpp>

#include "common/cancel.h"
#include "common/result.h"
#include "common/runtime.h"
#include "proxy/gateway_transport.h"

namespace cv {

inline constexpr size_t kGatewayMessageLimit = 131'072;
inline constexpr const char* kInvalidGatewayUrlText = "Invalid gateway URL";
inline constexpr const char* kDeadlineText = "deadline has elapsed";
inline constexpr const char* kInvalidHeaderValueText = "failed to parse header value";
inline constexpr const char* kConnectCancelledText = "cancelled";

// What one read of a gateway socket produced.
struct GatewayRead {
  enum Kind {
    kText,    // a text message (in the caller's buffer)
    kBinary,  // a binary message (in the caller's buffer)
    kEnded,   // a close frame from the gateway, or the end of the stream
    kError,   // any other failure: `error` says which
  } kind = kError;
  boost::system::error_code error;
};

class GatewaySocket {
 public:
  using Stream = boost::beast::websocket::stream<GatewayTransport>;
  enum class Control { kPing, kPong };

  // An unconnected socket on `ex` (a strand: every use of the socket happens there).
  explicit GatewaySocket(asio::any_io_executor ex);
  GatewaySocket(asio::any_io_executor ex, asio::ssl::context& tls);

  Stream& stream() { return ws_; }
  GatewayTransport& transport() { return ws_.next_layer(); }

  // Called for every ping (already answered by the read) and pong that a read meets.
  void on_control(std::function<void(Control)> fn) { control_ = std::move(fn); }

  // The next message into `buffer` (cleared first).
  Task<GatewayRead> read(boost::beast::flat_buffer& buffer);
  // Sends one message, complete before it returns.
  Task<boost::system::error_code> write_text(std::string_view text);
  Task<boost::system::error_code> write_binary(asio::const_buffer bytes);

  // Closes the connection without a close frame; pending operations fail.
  void drop() { transport().drop(); }

 private:
  void apply_settings();

  Stream ws_;
  std::function<void(Control)> control_;
};

// The socket URL for `path` on `gateway` (an origin whose path is "/"): the path
// replaced, scheme wss for an https gateway and ws otherwise.
Result<boost::urls::url> gateway_socket_url(const boost::urls::url& gateway, std::string_view path);

// Opens a WebSocket to `gateway` (an origin whose path is "/") with its path replaced
// by `path` and "Authorization: Bearer <token>": scheme wss for an https gateway
// (TLS against the system's root store with the peer's certificate and host name
// checked, and SNI; see tls_client.h), ws otherwise. Name resolution, TCP connect,
// TLS and the upgrade must end within the gateway connect limit ("deadline has
// elapsed"); a refused upgrade or transport
// failure gives the WebSocket client's message. Cancelling `cancel` stops it. Run it
// on a strand; the socket lives on it.
Task<Result<std::shared_ptr<GatewaySocket>>> connect_gateway_socket(boost::urls::url gateway,
                                                                    std::string path,
                                                                    std::string token,
                                                                    CancellationToken cancel);

}  // namespace cv
