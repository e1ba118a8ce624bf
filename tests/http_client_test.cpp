// The shared outbound HTTP client against a scripted loopback peer: its user agent,
// no proxy from the environment, redirects and their limit, the per-request total
// limit, and streamed bodies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"

namespace cv {
namespace {

// A loopback HTTP peer: reads each request's header and answers with what `reply`
// returns for it ("" keeps the connection open without answering).
class ScriptedPeer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname reads back
  // for url(). The socket is already listening when the constructor returns, so a client may
  // connect at once. `reply` runs on the peer's own thread, so whatever it captures must outlive
  // the peer.
  explicit ScriptedPeer(std::function<std::string(const std::string&)> reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the body, not the initializer list: stop_, mu_ and the vectors are declared after
    // thread_, and run() uses them from its first pass.
    thread_ = std::thread([this] { run(); });
  }
  // The join comes first because run() still uses fd_ and held_. After it no other thread touches
  // held_, so the sockets can be closed without a lock.
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
    for (int c : held_) close(c);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long an idle peer takes to see stop_, and so how long the
      // destructor waits.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The header may come in several pieces, so reading goes on until its blank line. Body bytes
      // that arrive with it are kept, but the rest of a body is not awaited. A close, or 2 s of
      // silence, ends the reading, and what came so far is still recorded and answered.
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Recorded before the reply is sent, so a client that has its reply finds its request in
        // requests().
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      std::string out = reply_(req);
      // The socket stays open until the destructor, so the client meets silence and not a closed
      // connection.
      if (out.empty()) {
        held_.push_back(c);
        continue;
      }
      // A client that gave up early, as one with a failing sink may, would otherwise raise SIGPIPE
      // here and end the whole test program.
      send(c, out.data(), out.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// "Connection: close" matches run(), which answers one request per connection. The mixed-case
// header is there for the check that names are lower-cased.
std::string ok_reply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nX-Mixed-Case: Yes\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClient, SendsUserAgentBodyAndHeaders) {
  ScriptedPeer peer([](const std::string&) { return ok_reply("hello"); });
  auto client = HttpClient::build();
  ASSERT_TRUE(client.ok());
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url("/local/resolve");
  req.headers = {{"authorization", "Bearer abc"}, {"content-type", "application/json"}};
  req.body = R"({"a":1})";
  req.total_limit = std::chrono::seconds(5);
  auto reply = (*client)->perform(req);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "hello");
  bool found = false;
  for (const auto& [k, v] : reply->headers)
    if (k == "x-mixed-case" && v == "Yes") found = true;
  EXPECT_TRUE(found) << "header names are lower-cased, values kept";
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("POST /local/resolve HTTP/1.1\r\n")) << seen[0];
  EXPECT_NE(seen[0].find("User-Agent: Corvantis-Local/0.1\r\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("authorization: Bearer abc\r\n"), std::string::npos) << seen[0];
  // A client that announced "Expect: 100-continue" could wait for an interim reply, which this
  // peer does not send.
  EXPECT_EQ(seen[0].find("Expect:"), std::string::npos) << seen[0];
}

TEST(HttpClient, IgnoresProxySettings) {
  ScriptedPeer peer([](const std::string&) { return ok_reply("direct"); });
  // A proxy that does not exist: a client that used it would fail.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto client = HttpClient::build();
  ASSERT_TRUE(client.ok());
  auto reply = (*client)->perform({.url = peer.url("/"), .total_limit = std::chrono::seconds(5)});
  // Cleared before the assertions: a failing ASSERT returns from the test and would leave the dead
  // proxy set for the tests after it.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->body, "direct");
}

TEST(HttpClient, FollowsAtMostTenRedirects) {
  struct Case {
    int hops;
    bool ok;
  };
  // With 10 hops, requests 0 to 9 are redirected and the eleventh request gets the 200. With 11,
  // that eleventh request is redirected once more, and following it would pass the limit.
  for (Case c : {Case{10, true}, Case{11, false}}) {
    // Declared before the peer, so it is destroyed after the peer's thread has been joined.
    std::atomic<int> served{0};
    int hops = c.hops;
    ScriptedPeer peer([&served, hops](const std::string&) {
      int n = served++;
      if (n < hops)
        return std::string("HTTP/1.1 302 Found\r\nLocation: /hop") + std::to_string(n + 1) +
               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return ok_reply("arrived");
    });
    auto client = HttpClient::build();
    auto reply = (*client)->perform({.url = peer.url("/hop0"), .total_limit = std::chrono::seconds(5)});
    EXPECT_EQ(reply.ok(), c.ok) << c.hops;
    if (reply.ok()) {
      EXPECT_EQ(reply->body, "arrived");
    } else {
      // The error has to name the limit that was hit.
      EXPECT_NE(reply.error().message().find("10"), std::string::npos) << reply.error().message();
    }
    // Without following, the first redirect is the reply.
    served = 0;
    // Without the reset the counter would stand at 11 after the ten-hop case, and the peer would
    // answer 200 instead of 302.
    HttpRequest once{.url = peer.url("/hop0"), .total_limit = std::chrono::seconds(5)};
    once.follow_redirects = false;
    auto first = (*client)->perform(once);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->status, 302);
  }
}

TEST(HttpClient, TotalLimitEndsASilentPeer) {
  // The empty string makes the peer hold the connection open, so nothing but the client's own
  // limit can end the request.
  ScriptedPeer peer([](const std::string&) { return std::string(); });
  auto client = HttpClient::build();
  auto start = std::chrono::steady_clock::now();
  auto reply = (*client)->perform({.url = peer.url("/"), .total_limit = std::chrono::milliseconds(300)});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(reply.ok());
  EXPECT_LT(took, std::chrono::seconds(3));
  // The lower bound tells a limit that ran out from a request that failed at once, such as a
  // refused connection. The upper one leaves a slow machine ten times the 300 ms.
  EXPECT_GE(took, std::chrono::milliseconds(250));
}

TEST(HttpClient, StreamsBodiesToASink) {
  std::string big(300000, 'x');
  ScriptedPeer peer([&big](const std::string&) { return ok_reply(big); });
  auto client = HttpClient::build();
  size_t received = 0;
  int chunks = 0;
  HttpRequest req{.url = peer.url("/file"), .total_limit = std::chrono::seconds(5)};
  // An ok Status lets the transfer go on. Counting the calls shows that the 300000 bytes came in
  // pieces and were not gathered first.
  req.sink = [&](std::string_view chunk) {
    received += chunk.size();
    ++chunks;
    return Status();
  };
  auto reply = (*client)->perform(req);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(received, big.size());
  EXPECT_TRUE(reply->body.empty()) << "a streamed body is not collected too";
  EXPECT_GT(chunks, 1);

  // The same request is sent again on a new connection, now with a sink that fails on its first
  // chunk.
  req.sink = [](std::string_view) { return Status(Error("disk full")); };
  auto stopped = (*client)->perform(req);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "disk full") << "the sink's error is the request's error";
}

TEST(HttpClient, ConnectionRefusedIsAnError) {
  uint16_t port;
  {
    ScriptedPeer peer([](const std::string&) { return ok_reply(""); });
    port = static_cast<uint16_t>(std::stoi(peer.url("").substr(17)));
  }
  auto client = HttpClient::build();
  auto reply = (*client)->perform(
      {.url = "http://127.0.0.1:" + std::to_string(port) + "/", .total_limit = std::chrono::seconds(2)});
  EXPECT_FALSE(reply.ok());
}

}  // namespace
}  // namespace cv
