/*
 * Runs a TCP listener on loopback whose single thread accepts a connection, hands it to the serve
 * function and closes it before accepting the next.
 */
#include "support/loopback_tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace cv::test {

void LoopbackTcp::echo(int connection) {
  char buf[1024];
  for (;;) {
    ssize_t n = ::recv(connection, buf, sizeof buf, 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error; a SIGPIPE would end the test
    // program.
    if (n <= 0 || ::send(connection, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) return;
  }
}

LoopbackTcp::Serve LoopbackTcp::greet(std::string text) {
  return [text = std::move(text)](int connection) {
    (void)::send(connection, text.data(), text.size(), MSG_NOSIGNAL);
  };
}

LoopbackTcp::LoopbackTcp(uint16_t port, Serve serve) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << "port " << port;
  ::listen(fd_, 16);
  thread_ = std::thread([this, serve = std::move(serve)] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      ::close(c);
    }
  });
}

LoopbackTcp::~LoopbackTcp() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // The shutdown wakes a blocked accept but not a running serve function, so an echo peer must
  // close its connection before this can return.
  thread_.join();
}

}  // namespace cv::test
