// Two TCP connections carried into each other, shared by the port transport and the
// publication relay. Bytes are copied both ways until both directions have ended: an
// end of stream on one side becomes a write shutdown on the other, and a read or
// write error in either direction closes both. Each direction has one 64 KiB buffer,
// allocated once and not zero-filled.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/cancel.h"
#include "common/runtime.h"

namespace cv {

inline constexpr size_t kTcpCopyBuffer = 64 * 1024;

class TcpPair : public std::enable_shared_from_this<TcpPair> {
 public:
  // `outer` is the accepted connection; `inner` starts closed on the same executor
  // and is opened by connect_loopback.
  explicit TcpPair(asio::ip::tcp::socket outer);

  asio::ip::tcp::socket& outer() { return outer_; }
  asio::ip::tcp::socket& inner() { return inner_; }

  // Opens `inner` (close-on-exec) and connects it to 127.0.0.1:port.
  Task<boost::system::error_code> connect_loopback(uint16_t port);

  // Copies both ways until both directions have ended or the pair is closed.
  Task<void> copy_both_ways();

  // Closes both connections (aborting whatever waits on them). Call it on the pair's
  // executor; `close_on_cancel` arranges that for a token firing on any thread.
  void close();
  [[nodiscard]] CancellationToken::Registration close_on_cancel(const CancellationToken& token);

 private:
  Task<void> copy_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

  asio::ip::tcp::socket outer_;
  asio::ip::tcp::socket inner_;
  asio::steady_timer done_;  // cancelled when both directions have finished
  int running_ = 0;
};

}  // namespace cv
