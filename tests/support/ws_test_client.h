// A WebSocket test client for the dashboard's stream route: its reads run on a
// thread of their own and land in a queue, so a test can wait for a message with a
// deadline, tell a close frame from a dropped connection, and pause reading to play
// a slow browser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace cv::test {

struct WsEvent {
  enum Kind { kText, kBinary, kCloseFrame, kDropped } kind = kDropped;
  std::string data;  // the message, or the error for kDropped
};

class WsTestClient {
 public:
  struct Options {
    std::string origin;     // "" : no Origin header
    int receive_buffer = 0; // SO_RCVBUF before connecting, 0 : the default
    bool paused = false;    // start without reading (see resume)
  };
  // Connects to 127.0.0.1:port and upgrades `target`. On a refused upgrade,
  // ok() is false and status() holds the HTTP status of the reply.
  WsTestClient(uint16_t port, const std::string& target, Options options);
  WsTestClient(uint16_t port, const std::string& target) : WsTestClient(port, target, Options{}) {}
  ~WsTestClient();

  bool ok() const { return ok_; }
  unsigned status() const { return status_; }

  // Sends one message; false when the connection is gone.
  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // The next event, or nullopt when none arrived within `limit`.
  std::optional<WsEvent> next(std::chrono::milliseconds limit);
  // Waits for the connection to end; the event that ended it (nullopt: still open).
  std::optional<WsEvent> await_end(std::chrono::milliseconds limit);
  // Starts (or restarts) reading after Options::paused.
  void resume();
  // Drops the TCP connection without a close frame.
  void drop();

 private:
  void read_loop();

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  bool ok_ = false;
  unsigned status_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WsEvent> events_;
  bool ended_ = false;
  bool paused_ = false;
  std::thread thread_;
};

}  // namespace cv::test
