#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cv::test {
namespace {

// send() may accept only part of the data, so the rest is offered again until nothing is left or
// the peer is gone.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    // A code without an entry still gets a phrase: 503 goes out as "503 Status".
    default: return "Status";
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The comparison is exact, so `name` must be in lower case like the stored names. The first of
// several equal headers wins.
std::string ScriptedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return "";
}

ScriptedHttpServer::ScriptedHttpServer(Script script, uint16_t port, Serving serving)
    : script_(std::move(script)), serving_(serving) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    std::perror("scripted server bind");
    std::abort();
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  {
    // Connections still waiting on their client are cut.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
}

void ScriptedHttpServer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

void ScriptedHttpServer::run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (serving_ == Serving::kOneAtATime) {
      serve(fd);
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.insert(fd);
    }
    connections_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
}

// One request per connection (the reply says Connection: close).
void ScriptedHttpServer::serve(int fd) {
  std::string in;
  char buf[8192];
  size_t header_end;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
  }
  ScriptedRequest req;
  std::string head = in.substr(0, header_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      req.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    pos = e + 2;
  }
  size_t want = 0;
  if (auto cl = req.header("content-length"); !cl.empty()) want = std::stoul(cl);
  req.body = in.substr(header_end + 4);
  while (req.body.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.body.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
  }

  ScriptedResponse resp = script_(req);
  if (resp.delay_before_headers.count() > 0) pause(resp.delay_before_headers);
  if (stopping_) return;
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason(resp.status) + "\r\n";
  for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
  if (resp.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else {
    uint64_t length = resp.content_length ? *resp.content_length : resp.body.size();
    if (resp.status != 204 || length != 0) out += "Content-Length: " + std::to_string(length) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return;
  if (resp.delay_before_body.count() > 0) pause(resp.delay_before_body);
  if (stopping_) return;

  size_t sent = 0;
  auto send_piece = [&](std::string_view piece) {
    if (resp.cut_after && sent + piece.size() > *resp.cut_after) {
      send_all(fd, piece.substr(0, *resp.cut_after - sent));
      if (resp.reset_at_cut) {
        linger lg{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      return false;
    }
    sent += piece.size();
    if (resp.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      return send_all(fd, size) && send_all(fd, piece) && send_all(fd, "\r\n");
    }
    return send_all(fd, piece);
  };
  if (resp.generate) {
    std::string chunk;
    while (resp.generate(chunk)) {
      if (!chunk.empty() && !send_piece(chunk)) return;
      chunk.clear();
    }
  } else if (!resp.body.empty()) {
    if (!send_piece(resp.body)) return;
  }
  if (resp.chunked) send_all(fd, "0\r\n\r\n");
  ::shutdown(fd, SHUT_WR);
  // Let the client read everything before the close.
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace cv::test
