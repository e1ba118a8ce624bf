#include "support/connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/bridge_network.h"

namespace cv::test {

namespace {

using Clock = std::chrono::steady_clock;

// Reads until one whole response with a Content-Length body has arrived.
std::string read_one_reply(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t length = 0;
      std::string lower = got.substr(0, head_end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t at = lower.find("content-length:");
      if (at != std::string::npos) length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
      if (got.size() >= head_end + 4 + length) return got;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

int status_of(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::atoi(reply.c_str() + 9);
}

}  // namespace

const char* flood_kind_name(FloodKind kind) {
  switch (kind) {
    case FloodKind::kIdle: return "idle";
    case FloodKind::kKeptAlive: return "kept_alive";
    case FloodKind::kUnfinishedHeader: return "unfinished_header";
    case FloodKind::kBodyNeverArrives: return "body_never_arrives";
  }
  return "?";
}

ConnectionFlood::ConnectionFlood(uint16_t port, FloodKind kind, size_t count,
                                 std::string request_target) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (size_t i = 0; i < count; ++i) {
    int fd = connect_loopback(port);
    if (fd < 0) continue;
    bool ready = true;
    switch (kind) {
      case FloodKind::kIdle:
        break;
      case FloodKind::kKeptAlive:
        ready = send_all(fd, "GET " + request_target + " HTTP/1.1\r\n" + host + "\r\n") &&
                status_of(read_one_reply(fd, std::chrono::seconds(5))) != 0;
        break;
      case FloodKind::kUnfinishedHeader:
        ready = send_all(fd, "GET / HTTP/1.1\r\n" + host + "X-Wait: ");
        break;
      case FloodKind::kBodyNeverArrives:
        ready = send_all(fd, "POST /api/login HTTP/1.1\r\n" + host +
                                 "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
        break;
    }
    fds_.push_back(fd);
    closed_.push_back(false);
    if (ready) ++opened_;
  }
}

ConnectionFlood::~ConnectionFlood() {
  for (int fd : fds_) ::close(fd);
}

size_t ConnectionFlood::closed_by_server() {
  size_t closed = 0;
  for (size_t i = 0; i < fds_.size(); ++i) {
    while (!closed_[i]) {
      char buf[4096];
      ssize_t n = ::recv(fds_[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;  // a refusal's reply before the close
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      closed_[i] = true;
    }
    if (closed_[i]) ++closed;
  }
  return closed;
}

ProbeResult probe_request(uint16_t port, const std::string& target, std::chrono::milliseconds limit) {
  const auto begin = Clock::now();
  ProbeResult result;
  int fd = connect_loopback(port);
  if (fd >= 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    if (send_all(fd, request)) result.status = status_of(read_one_reply(fd, limit));
    ::close(fd);
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  return result;
}

bool ensure_descriptors(uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace cv::test
