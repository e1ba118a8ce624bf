// A TCP service on 127.0.0.1:port for tests, run by a thread of its own that serves
// one connection at a time and closes it after `serve` returns:
//
//   cv::test::LoopbackTcp echo(41000, cv::test::LoopbackTcp::echo);
//   cv::test::LoopbackTcp hello(41001, cv::test::LoopbackTcp::greet("hello"));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace cv::test {

class LoopbackTcp {
 public:
  using Serve = std::function<void(int connection)>;
  // Sends back whatever the peer sends until it closes.
  static void echo(int connection);
  // Sends `text` and closes.
  static Serve greet(std::string text);
  // Accepts and closes at once.
  static void close_at_once(int) {}

  // Records a test failure when the port cannot be bound.
  LoopbackTcp(uint16_t port, Serve serve);
  ~LoopbackTcp();  // stops accepting and waits for the thread
  LoopbackTcp(const LoopbackTcp&) = delete;
  LoopbackTcp& operator=(const LoopbackTcp&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace cv::test
