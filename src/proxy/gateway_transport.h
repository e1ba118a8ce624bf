// The byte stream under a relay gateway WebSocket: plain TCP or TLS over TCP, with a
// guard that keeps every close frame from leaving. The system never sends a close
// frame: it drops the connection instead. Beast, though, answers a received close
// frame with one of its own and sends one after a protocol error (a masked frame
// from the server, a message above the limit); this layer swallows such a frame,
// drops the connection in its place and lets Beast finish with its own error, so the
// reader still learns why the socket ended. Its teardown only closes the socket: no
// TLS close_notify, no waiting for the peer.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "common/runtime.h"

namespace cv {

// Follows the frames this side writes (client frames: masked, header of 6 to 14
// bytes) so that a frame's first byte is recognised however the writes are split.
class OutgoingFrames {
 public:
  // Whether the next byte written starts a frame.
  bool at_frame_start() const { return payload_left_ == 0 && header_have_ == 0; }
  // Accounts for the first `n` bytes of `buffers`, which have been written.
  template <class ConstBufferSequence>
  void advance(const ConstBufferSequence& buffers, size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b = *it;
      size_t take = b.size() < n ? b.size() : n;
      consume(static_cast<const uint8_t*>(b.data()), take);
      n -= take;
    }
  }

 private:
  void consume(const uint8_t* p, size_t n);

  uint8_t header_[14] = {};
  size_t header_have_ = 0;
  uint64_t payload_left_ = 0;
};

// First byte of a frame: FIN and opcode; opcode 8 is a close frame.
template <class ConstBufferSequence>
bool starts_with_close_frame(const ConstBufferSequence& buffers) {
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    asio::const_buffer b = *it;
    if (b.size() == 0) continue;
    return (static_cast<const uint8_t*>(b.data())[0] & 0x0f) == 0x08;
  }
  return false;
}

class GatewayTransport {
 public:
  using executor_type = asio::any_io_executor;
  using tls_stream = asio::ssl::stream<asio::ip::tcp::socket>;

  // Plain TCP ("ws").
  explicit GatewayTransport(asio::any_io_executor ex) : io_(std::in_place_index<0>, ex) {}
  // TLS over TCP ("wss") with the given client context.
  GatewayTransport(asio::any_io_executor ex, asio::ssl::context& tls)
      : io_(std::in_place_index<1>, ex, tls) {}

  executor_type get_executor() noexcept { return socket().get_executor(); }
  asio::ip::tcp::socket& socket() {
    if (auto* t = std::get_if<1>(&io_)) return t->next_layer();
    return std::get<0>(io_);
  }
  // The TLS layer, or null for plain TCP.
  tls_stream* tls() { return std::get_if<1>(&io_); }

  // Closes the TCP socket at once: no closing handshake of any layer. Whatever waits
  // on the stream completes with an error.
  void drop() {
    dropped_ = true;
    boost::system::error_code ignored;
    socket().close(ignored);
  }
  bool dropped() const { return dropped_; }

  // From here on the bytes written are WebSocket frames (before, the upgrade
  // request): they are followed and close frames held back.
  void begin_frames() { framing_ = true; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    if (auto* t = tls()) return t->async_read_some(buffers, std::forward<Token>(token));
    return std::get<0>(io_).async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WriteSome<ConstBufferSequence>{this, buffers}, token, get_executor());
  }

 private:
  template <class ConstBufferSequence>
  struct WriteSome {
    GatewayTransport* t;
    ConstBufferSequence buffers;
    enum { kStart, kWriting, kRefused, kSwallowed } stage = kStart;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      switch (stage) {
        case kStart:
          if (t->dropped_) {
            stage = kRefused;
          } else if (t->framing_ && t->frames_.at_frame_start() &&
                     starts_with_close_frame(buffers)) {
            // Beast writes a close frame in one piece; reporting it written lets Beast
            // go on to its teardown and complete the read with the real reason.
            t->drop();
            stage = kSwallowed;
          } else {
            stage = kWriting;
            t->write_some(buffers, std::move(self));
            return;
          }
          // Never complete inside the initiating call.
          asio::post(t->get_executor(), std::move(self));
          return;
        case kWriting:
          if (!ec && t->framing_) t->frames_.advance(buffers, n);
          self.complete(ec, n);
          return;
        case kRefused:
          self.complete(asio::error::not_connected, 0);
          return;
        case kSwallowed:
          self.complete({}, asio::buffer_size(buffers));
          return;
      }
    }
  };

  template <class ConstBufferSequence, class Handler>
  void write_some(const ConstBufferSequence& buffers, Handler&& handler) {
    if (auto* t = tls()) t->async_write_some(buffers, std::forward<Handler>(handler));
    else std::get<0>(io_).async_write_some(buffers, std::forward<Handler>(handler));
  }

  std::variant<asio::ip::tcp::socket, tls_stream> io_;
  OutgoingFrames frames_;
  bool framing_ = false;
  bool dropped_ = false;
};

// Beast's customisations (found by argument-dependent lookup): closing and teardown
// close the socket, nothing else.
inline void beast_close_socket(GatewayTransport& t) { t.drop(); }

inline void teardown(boost::beast::role_type, GatewayTransport& t,
                     boost::system::error_code& ec) {
  t.drop();
  ec = {};
}

template <class Handler>
void async_teardown(boost::beast::role_type, GatewayTransport& t, Handler&& handler) {
  t.drop();
  asio::post(t.get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                                boost::system::error_code{}));
}

}  // namespace cv
