// Two TCP connections carried into each other, shared by the port transport and the
// publication relay. Bytes are copied both ways until both directions have ended: an
// end of stream on one side becomes a write shutdown on the other, and a read or
// write error in either direction closes both.
//
// Where the host can (Linux), the bytes move inside the kernel, through a pipe
// (os/socket_splice.h), never passing through user space; a pass moves up to the
// pipe's size (256 KiB where the host allows it, which carries a busy stream in
// fewer calls than 64 KiB). A direction holds a pipe only while bytes are in flight:
// it takes one from its thread's spare pipes for each pass and gives it back once
// the pass has drained, so an idle connection holds none.
// Pipes count against the process's descriptor budget; when the budget or the host
// refuses one, the direction copies through a 64 KiB buffer of its own instead (the
// only way on hosts without splice), allocated once and not zero-filled.
//
// Both connections must be non-blocking descriptors, as the os layer accepts and
// opens them, and must only be used on the pair's executor (a strand).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "common/cancel.h"
#include "common/runtime.h"

namespace cv {

inline constexpr size_t kTcpCopyBuffer = 64 * 1024;
// Spare pipes each worker thread keeps for the next spliced pass.
inline constexpr size_t kSparePipesPerThread = 32;

class TcpPair : public std::enable_shared_from_this<TcpPair> {
 public:
  // `outer` is the accepted connection; `inner` starts closed on the same executor
  // and is opened by start_connect or connect_loopback.
  explicit TcpPair(asio::ip::tcp::socket outer);

  asio::ip::tcp::socket& outer() { return outer_; }
  asio::ip::tcp::socket& inner() { return inner_; }

  enum class ConnectStart { kConnected, kFailed, kPending };
  // Opens `inner` (close-on-exec, non-blocking; with no-delay and keepalive when
  // `tuned`) and connects it to 127.0.0.1:port. A loopback connect to a listening
  // port (or to one nobody listens on) has its outcome by the time the call
  // returns, so it mostly ends here, with no wait and no timer; kPending (a full
  // listen queue) leaves the rest to finish_connect. `error` says why on kFailed.
  ConnectStart start_connect(uint16_t port, bool tuned, boost::system::error_code& error);
  // Awaits the outcome of a pending connect.
  Task<boost::system::error_code> finish_connect();
  // Both, without a time limit of its own and without tuning.
  Task<boost::system::error_code> connect_loopback(uint16_t port);

  // Copies both ways until both directions have ended or the pair is closed.
  Task<void> copy_both_ways();

  // Closes both connections (aborting whatever waits on them). Call it on the pair's
  // executor; `close_on_cancel` arranges that for a token firing on any thread.
  void close();
  [[nodiscard]] CancellationToken::Registration close_on_cancel(const CancellationToken& token);

 private:
  Task<void> copy_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);
  // Through pipes; false when no pipe could be had and the rest must be copied.
  Task<bool> splice_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);
  Task<void> buffered_direction(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to);

  asio::ip::tcp::socket outer_;
  asio::ip::tcp::socket inner_;
};

}  // namespace cv
