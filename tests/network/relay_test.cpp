// The publication relay over real sockets in a namespace of its own, whose loopback
// carries documentation addresses: the host's public address 198.51.100.20 (and
// 2001:db8::5) and clients at 203.0.113.9 and 192.0.2.7.
#include "network/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/descriptor_budget.h"
#include "common/detached.h"
#include "common/limits.h"
#include "network/public_listener.h"
#include "os/tcp_keepalive.h"
#include "support/public_network.h"
#include "support/sanitized.h"

namespace cv {
namespace {

// Registered during static initialisation, so the network is set up before the first test opens a
// socket; the variable itself is not used again.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

sockaddr_storage socket_address(const char* address, uint16_t port, socklen_t& len) {
  sockaddr_storage ss{};
  if (std::strchr(address, ':')) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &sa->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, address, &sa->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// A socket of `type` bound to source:source_port, with a 5 s receive limit.
int socket_from(const char* source, int type, uint16_t source_port = 0) {
  socklen_t len;
  sockaddr_storage src = socket_address(source, source_port, len);
  int fd = ::socket(src.ss_family, type | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Must be set before bind. It lets a test bind a fixed source port again while an earlier
  // connection on that port is still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Source port 0 lets the kernel choose a free one. EXPECT is used because ASSERT cannot return
  // from a function that has a return value.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), len), 0) << std::strerror(errno);
  return fd;
}

// A UDP socket from `source` on a port of its own, with a 5 s receive limit. (Two
// sockets that both allow address reuse may be given the same ephemeral port, and
// would then be one peer to the relay.)
int udp_peer_from(const char* source) {
  socklen_t len;
  sockaddr_storage src = socket_address(source, 0, len);
  int fd = ::socket(src.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), len), 0) << std::strerror(errno);
  return fd;
}

// A TCP client from `source` connected to destination:port (-1 on failure).
int connect_from(const char* source, const char* destination, uint16_t port,
                 uint16_t source_port = 0) {
  int fd = socket_from(source, SOCK_STREAM, source_port);
  socklen_t len;
  sockaddr_storage dst = socket_address(destination, port, len);
  // A failed attempt closes its socket here, so callers that retry until the port refuses them do
  // not collect descriptors.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop goes on from the first unsent byte; an empty
// string sends nothing. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test program. A failed ASSERT leaves only this helper, not the
// calling test.
void send_all(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << std::strerror(errno);
    at += static_cast<size_t>(n);
  }
}

// Everything until end of stream or a reset; nullopt when the receive limit passes.
std::optional<std::string> read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return out;
    // A reset counts as an end because closing a socket that still holds unread data makes the
    // kernel send one. What was read before it is kept.
    if (n < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Exactly `n` bytes, or fewer at end of stream.
std::string read_n(int fd, size_t n) {
  // Also stops on an error or when the receive limit passes, so a short result does not say why;
  // callers compare the whole string.
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    // Never asks for more than is still missing, so bytes after the first n stay in the socket for
    // a later read.
    ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// A TCP target on 127.0.0.1: each connection is echoed until the client half-closes,
// after its first line is recorded when `record_line` is set.
class TcpTarget {
 public:
  explicit TcpTarget(bool record_line = false) : record_(record_line) {
    // Port 0 gives each target a free port of its own, which is read back below so that the test
    // can hand it to the relay.
    fd_ = socket_from("127.0.0.1", SOCK_STREAM);
    ::listen(fd_, 512);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because serve uses the listening socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that is still blocked. The accept thread is joined before the
  // loop because it is the one that adds to connections_. The echo threads end when their
  // connections do, so tests close their clients before the target goes out of scope.
  ~TcpTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Returns a copy made under the lock, since echo threads may be adding lines at the same time.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Runs on thread_. Each connection gets a thread of its own, so one that stays open does not
  // hold up the others.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      connections_.emplace_back([this, c] { echo(c); });
    }
  }
  void echo(int c) {
    if (record_) {
      std::string line;
      char ch;
      // Read one byte at a time so that nothing after the line end is swallowed. For a PROXY line
      // followed by "GET", the line is recorded and "GET" is left for the echo loop.
      while (::recv(c, &ch, 1, 0) == 1) {
        line += ch;
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) break;
      }
      std::lock_guard lock(mu_);
      // Recorded before the first byte is echoed, so a client that has its echo back can count on
      // lines() holding its line.
      lines_.push_back(line);
    }
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      // Zero is the client's half-close passed on by the relay. Ending the loop leads to the
      // shutdown below, which carries the end of stream back the other way.
      if (n <= 0) break;
      if (::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  bool record_;
  int fd_;
  uint16_t port_;
  // Counted on the accept thread and read by the test thread, hence atomic.
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A UDP target on 127.0.0.1 that answers every datagram with "echo:" and its bytes
// (after `delay`), recording the source port each came from.
class UdpTarget {
 public:
  explicit UdpTarget(std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : delay_(delay) {
    fd_ = socket_from("127.0.0.1", SOCK_DGRAM);
    timeval tv{0, 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UdpTarget() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::vector<uint16_t> sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  void serve() {
    std::vector<char> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             &len);
      if (n < 0) continue;
      {
        std::lock_guard lock(mu_);
        sources_.push_back(ntohs(from.sin_port));
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      std::string reply = "echo:" + std::string(buf.data(), static_cast<size_t>(n));
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::chrono::milliseconds delay_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<uint16_t> sources_;
};

// A TCP target on 127.0.0.1 that accepts connections and never reads from them, so
// whatever is relayed to it piles up in the relay.
class StalledTarget {
 public:
  StalledTarget() {
    fd_ = socket_from("127.0.0.1", SOCK_STREAM);
    ::listen(fd_, 16);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~StalledTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> held_;
};

class RelayTest : public ::testing::Test {
 protected:
  // Cancelling comes first so that the relays are told to end before their runtime stops. The
  // limits are process-wide and are restored once no relay needs them.
  void TearDown() override {
    cancel.cancel();
    rt.stop();
    mutable_limits() = Limits{};
  }

  // Binds the public side on address:listen and starts the relay on a strand.
  void start(const char* address, uint16_t listen, bool udp, uint16_t target,
             std::vector<std::string> sources = {}, bool proxy_header = false) {
    auto listener = bind_public_listener(rt.executor(), ip::make_address(address), listen, udp);
    ASSERT_TRUE(listener) << listener.error().joined();
    RelaySpec spec{std::move(*listener), {}, target, proxy_header, cancel.child()};
    for (const auto& s : sources) spec.sources.push_back(parse_source_filters(s).value());
    spawn_detached(rt.executor(), run_relay_listener(std::move(spec)));
  }

  Runtime rt;
  CancellationToken cancel;
};

TEST_F(RelayTest, TcpBytesBothWaysWithHalfClose) {
  TcpTarget target;
  start(test::kHostPublicV4, 40001, false, target.port());
  int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40001);
  ASSERT_GE(c, 0);
  // Far larger than the 4096-byte buffers used here, so the data crosses in many pieces. The
  // letters repeat every 26 bytes and 4096 is not a multiple of 26 (the remainder is 14), so a
  // lost or swapped 4096-byte block shifts the pattern and is noticed.
  std::string payload(300'000, 'x');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  // Writing needs a thread of its own because the echo comes back while data is still going out.
  // With nobody reading, the buffers on the way could fill and block both directions.
  std::thread writer([&] {
    send_all(c, payload);
    ::shutdown(c, SHUT_WR);  // the target sees the end and ends its side too
  });
  // Returns a value only if the half-close travels through the relay to the target and the
  // target's own end travels back; otherwise the 5 s limit gives nullopt.
  auto back = read_to_end(c);
  writer.join();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, payload);
  ::close(c);
}

TEST_F(RelayTest, SourceAllowListAdmitsOnlyListedClients) {
  TcpTarget target;
  start(test::kHostPublicV4, 40002, false, target.port(), {"192.0.2.0/24"});
  int inside = connect_from(test::kAllowedClient, test::kHostPublicV4, 40002);
  ASSERT_GE(inside, 0);
  send_all(inside, "ping");
  EXPECT_EQ(read_n(inside, 4), "ping");
  ::close(inside);

  int outside = connect_from(test::kOutsideClient, test::kHostPublicV4, 40002);
  // Connecting works even for a client that is not listed, because the kernel completes the
  // handshake before the relay can judge the source. The refusal shows only as an end of stream
  // with no data.
  ASSERT_GE(outside, 0);
  auto got = read_to_end(outside);  // closed at once, nothing relayed
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  ::close(outside);
  // Only the listed client reached the target; the other was turned away before a target
  // connection was accepted.
  EXPECT_EQ(target.accepted(), 1);
}

TEST_F(RelayTest, The257thConnectionIsClosedAndTheNextAdmittedAfterOneEnds) {
  // One client here, so its share must not be what stops it.
  mutable_limits().relay_source_share = kRelayConnectionPermits;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  TcpTarget target;
  start(test::kHostPublicV4, 40003, false, target.port());
  std::vector<int> open;
  for (int i = 0; i < kRelayConnectionPermits; ++i) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40003);
    ASSERT_GE(c, 0);
    send_all(c, "a");
    ASSERT_EQ(read_n(c, 1), "a") << "connection " << i;
    open.push_back(c);
  }
  int over = connect_from(test::kAllowedClient, test::kHostPublicV4, 40003);
  ASSERT_GE(over, 0);
  auto got = read_to_end(over);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  ::close(over);

  ::shutdown(open.back(), SHUT_WR);
  EXPECT_TRUE(read_to_end(open.back()));
  ::close(open.back());
  open.pop_back();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40003);
    ASSERT_GE(c, 0);
    send_all(c, "b");
    admitted = read_n(c, 1) == "b";
    ::close(c);
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  for (int c : open) ::close(c);
}

TEST_F(RelayTest, DashboardRelayWritesTheProxyLineAndLeavesTheAllowListToTheEdge) {
  TcpTarget target(true);
  // Sources that exclude every client: a dashboard relay admits them all the same.
  start(test::kHostPublicV4, 40004, false, target.port(), {"10.0.0.0/8"}, true);
  // The same port number works for both relays because each is bound to a different address.
  start(test::kHostPublicV6, 40004, false, target.port(), {}, true);

  // The source ports are fixed so that the expected PROXY lines can be compared word for word.
  int v4 = connect_from(test::kOutsideClient, test::kHostPublicV4, 40004, 51000);
  ASSERT_GE(v4, 0);
  send_all(v4, "GET");
  // Only "GET" comes back, since the target takes the PROXY line out before echoing. The reply
  // also means that the line is already recorded, so lines holds the IPv4 client first and the
  // IPv6 client second.
  EXPECT_EQ(read_n(v4, 3), "GET");
  ::close(v4);
  int v6 = connect_from(test::kHostPublicV6, test::kHostPublicV6, 40004, 51001);
  ASSERT_GE(v6, 0);
  send_all(v6, "GET");
  EXPECT_EQ(read_n(v6, 3), "GET");
  ::close(v6);

  auto lines = target.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The order is client address, public address, client port, public port. The last number is
  // 40004, the port the client connected to, not the target's port.
  EXPECT_EQ(lines[0], "PROXY TCP4 203.0.113.9 198.51.100.20 51000 40004\r\n");
  EXPECT_EQ(lines[1], "PROXY TCP6 2001:db8::5 2001:db8::5 51001 40004\r\n");
}

TEST(ProxyLine, Forms) {
  using tcp = ip::tcp;
  EXPECT_EQ(proxy_v1_line(tcp::endpoint(ip::make_address("127.0.0.1"), 1),
                          tcp::endpoint(ip::make_address("127.0.0.1"), 18743)),
            "PROXY TCP4 127.0.0.1 127.0.0.1 1 18743\r\n");
  // The address is written in its short form whatever form it was given in: 2001:db8:0:0:0:0:0:1
  // becomes 2001:db8::1. 65535 is the largest port there is.
  EXPECT_EQ(proxy_v1_line(tcp::endpoint(ip::make_address("2001:db8:0:0:0:0:0:1"), 65535),
                          tcp::endpoint(ip::make_address("2001:db8::ab"), 443)),
            "PROXY TCP6 2001:db8::1 2001:db8::ab 65535 443\r\n");
}

TEST_F(RelayTest, TargetNotListeningClosesTheClient) {
  uint16_t dead_port;
  {
    // A target that is opened and destroyed again yields a port number on which nothing listens
    // any more.
    TcpTarget gone;
    dead_port = gone.port();
  }
  start(test::kHostPublicV4, 40005, false, dead_port);
  int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40005);
  ASSERT_GE(c, 0);
  auto t0 = std::chrono::steady_clock::now();
  auto got = read_to_end(c);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  // The relay has to close the client soon after its connection to the target fails, well within
  // the client's own 5 s receive limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(c);
}

TEST_F(RelayTest, CancellingEndsOpenConnectionsAndTheListener) {
  TcpTarget target;
  start(test::kHostPublicV4, 40006, false, target.port());
  int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40006);
  ASSERT_GE(c, 0);
  // The round trip makes sure that the connection is being relayed before the cancel, so the test
  // covers an open connection and not one still waiting to be accepted.
  send_all(c, "x");
  ASSERT_EQ(read_n(c, 1), "x");
  auto t0 = std::chrono::steady_clock::now();
  cancel.cancel();
  EXPECT_TRUE(read_to_end(c));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ::close(c);
  bool refused = false;
  // The listening socket closes on the runtime's side some time after cancel() returns, so
  // connecting is retried, up to 50 times with 20 ms between tries, until it is refused.
  for (int i = 0; i < 50 && !refused; ++i) {
    int again = connect_from(test::kAllowedClient, test::kHostPublicV4, 40006);
    refused = again < 0;
    if (again >= 0) ::close(again);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

// Running out of descriptors must pause the accept loop, not end it: the publication
// would look running but serve nobody until it was activated again.
TEST_F(RelayTest, AcceptSurvivesRunningOutOfDescriptors) {
  // The undefined-behaviour sanitizer checks an object's type through a pipe of its
  // own, which a process with no descriptor left cannot open: it then reports every
  // object as invalid.
  if (test::kSanitized) GTEST_SKIP() << "the sanitizer itself needs descriptors";
  TcpTarget target;
  start(test::kHostPublicV4, 40007, false, target.port());
  int early = connect_from(test::kAllowedClient, test::kHostPublicV4, 40007);
  ASSERT_GE(early, 0);
  send_all(early, "1");
  ASSERT_EQ(read_n(early, 1), "1");
  ::close(early);

  int client = socket_from(test::kAllowedClient, SOCK_STREAM);
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_EQ(errno, EMFILE);
  socklen_t len;
  sockaddr_storage dst = socket_address(test::kHostPublicV4, 40007, len);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&dst), len), 0);
  std::this_thread::sleep_for(200ms);  // the relay's accept fails with EMFILE meanwhile
  for (int fd : filler) ::close(fd);
  send_all(client, "2");
  EXPECT_EQ(read_n(client, 1), "2");
  ::close(client);
}

// A relayed connection has keepalive (so a vanished peer frees its permit) and no
// send coalescing, on both legs: for a connection that may have reached the listener
// before the relay tuned it, and for one that came after and inherits the tuning.
TEST_F(RelayTest, BothLegsHaveKeepaliveAndNoDelay) {
  TcpTarget target;
  start(test::kHostPublicV4, 40008, false, target.port());
  std::vector<int> open;
  for (int round = 1; round <= 2; ++round) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40008);
    ASSERT_GE(c, 0);
    open.push_back(c);
    send_all(c, "k");
    ASSERT_EQ(read_n(c, 1), "k");
    int legs = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      int fd = std::stoi(entry.path().filename().string());
      sockaddr_storage local{}, peer{};
      socklen_t ll = sizeof local, pl = sizeof peer;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
      if (local.ss_family != AF_INET) continue;
      uint16_t lport = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
      uint16_t pport = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
      bool outer = lport == 40008;          // the relay's side of the client connection
      bool inner = pport == target.port();  // the relay's connection to the target
      if (!outer && !inner) continue;
      ++legs;
      int keep = 0, nodelay = 0, idle = 0;
      socklen_t sz = sizeof keep;
      ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keep, &sz);
      sz = sizeof nodelay;
      ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &sz);
      sz = sizeof idle;
      ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &sz);
      const char* leg = outer ? "client leg" : "target leg";
      EXPECT_TRUE(keep) << leg << ", connection " << round;
      EXPECT_TRUE(nodelay) << leg << ", connection " << round;
      EXPECT_EQ(idle, kKeepaliveIdleSeconds) << leg << ", connection " << round;
    }
    EXPECT_EQ(legs, 2 * round);
  }
  for (int c : open) ::close(c);
}

TEST_F(RelayTest, PublicSocketsCannotBeSharedByASecondListener) {
  for (bool udp : {false, true}) {
    // Kept alive to the end of the loop body, so the port stays taken during both attempts below.
    auto first =
        bind_public_listener(rt.executor(), ip::make_address(test::kHostPublicV4), 40009, udp);
    ASSERT_TRUE(first) << first.error().joined();
    auto second =
        bind_public_listener(rt.executor(), ip::make_address(test::kHostPublicV4), 40009, udp);
    EXPECT_FALSE(second) << (udp ? "udp" : "tcp");
    // A stranger asking for port sharing is refused too: ours never allows it.
    int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    socklen_t len;
    sockaddr_storage sa = socket_address(test::kHostPublicV4, 40009, len);
    // Linux lets sockets share a port through SO_REUSEPORT only if every one of them has set it,
    // so this bind has to fail as long as the relay's socket has not.
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0) << (udp ? "udp" : "tcp");
    ::close(fd);
  }
}

std::string udp_exchange(int fd, const char* destination, uint16_t port, const std::string& data,
                         sockaddr_in* from = nullptr) {
  socklen_t len;
  sockaddr_storage dst = socket_address(destination, port, len);
  ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&dst), len);
  std::vector<char> buf(65536);
  sockaddr_in src{};
  socklen_t sl = sizeof src;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &sl);
  if (from) *from = src;
  return n < 0 ? std::string("<none>") : std::string(buf.data(), static_cast<size_t>(n));
}

TEST_F(RelayTest, UdpPeersGetSessionsOfTheirOwnAndRepliesFromThePublicAddress) {
  UdpTarget target;
  start(test::kHostPublicV4, 40010, true, target.port(), {"192.0.2.0/24", "203.0.113.9"});
  int a = socket_from(test::kAllowedClient, SOCK_DGRAM);
  int b = socket_from(test::kOutsideClient, SOCK_DGRAM);
  sockaddr_in from{};
  // The reply must come from the public address and port the client wrote to; a client that checks
  // the sender would discard anything else.
  EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40010, "one", &from), "echo:one");
  char text[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  EXPECT_STREQ(text, test::kHostPublicV4);
  EXPECT_EQ(ntohs(from.sin_port), 40010);
  EXPECT_EQ(udp_exchange(b, test::kHostPublicV4, 40010, "two"), "echo:two");
  EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40010, ""), "echo:");  // empty datagrams pass
  auto sources = target.sources();
  // Three datagrams from two peers: a, b, then a again. The checks below rely on this order, which
  // is certain because each exchange waits for its reply before the next begins.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_NE(sources[0], sources[1]);  // one local port per peer
  EXPECT_EQ(sources[0], sources[2]);  // the same session for the same peer
  ::close(a);
  ::close(b);
}

TEST_F(RelayTest, UdpOutsideTheAllowListIsDropped) {
  UdpTarget target;
  start(test::kHostPublicV4, 40011, true, target.port(), {"192.0.2.0/24"});
  int outside = socket_from(test::kOutsideClient, SOCK_DGRAM);
  // No reply is expected here, so the wait is cut from 5 s to 300 ms.
  timeval tv{0, 300'000};
  ::setsockopt(outside, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(udp_exchange(outside, test::kHostPublicV4, 40011, "x"), "<none>");
  // Shows that the datagram never reached the target, which a missing reply alone would not prove.
  EXPECT_TRUE(target.sources().empty());
  ::close(outside);
}

TEST_F(RelayTest, UdpSessionEndsAfterItsIdleTimeAndTheNextDatagramStartsANewOne) {
  // Set before the relay starts, so its sessions use the short idle time.
  mutable_limits().relay_udp_idle = 300ms;
  UdpTarget target;
  start(test::kHostPublicV4, 40012, true, target.port());
  int a = socket_from(test::kAllowedClient, SOCK_DGRAM);
  EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40012, "1"), "echo:1");
  // 100 ms is inside the 300 ms idle time, so the second datagram uses the first session. The 700
  // ms pause further down is well past it, so the third gets a new session and the target sees
  // another source port.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40012, "2"), "echo:2");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40012, "3"), "echo:3");
  auto sources = target.sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0], sources[1]);
  EXPECT_NE(sources[1], sources[2]);
  ::close(a);
}

// Cancelling ends the receive loop and every session, so the public UDP port is
// free for the next activation, whether or not a datagram ever arrived.
TEST_F(RelayTest, CancellingEndsTheUdpListenerAndFreesItsPort) {
  UdpTarget target;
  for (bool with_session : {false, true}) {
    CancellationToken token = cancel.child();
    auto listener =
        bind_public_listener(rt.executor(), ip::make_address(test::kHostPublicV4), 40013, true);
    ASSERT_TRUE(listener) << listener.error().joined();
    spawn_detached(rt.executor(),
                   run_relay_listener({std::move(*listener), {}, target.port(), false, token}));
    int a = socket_from(test::kAllowedClient, SOCK_DGRAM);
    if (with_session) {
      EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40013, "s"), "echo:s");
    }
    token.cancel();
    bool freed = false;
    for (int i = 0; i < 100 && !freed; ++i) {
      freed = static_cast<bool>(bind_public_listener(
          rt.executor(), ip::make_address(test::kHostPublicV4), 40013, true));
      if (!freed) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(freed) << (with_session ? "with a session" : "without a session");
    ::close(a);
  }
}

// Whether a new TCP connection from `source` is relayed (its byte comes back) or
// refused (closed at once); nullopt when neither happens within the receive limit.
// The connection is kept open when relayed.
std::optional<bool> relayed_tcp(const char* source, uint16_t port, std::vector<int>& open) {
  int c = connect_from(source, test::kHostPublicV4, port);
  if (c < 0) return std::nullopt;
  send_all(c, "s");
  char ch;
  ssize_t n = ::recv(c, &ch, 1, 0);
  if (n == 1 && ch == 's') {
    open.push_back(c);
    return true;
  }
  bool closed = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(c);
  if (!closed) return std::nullopt;
  return false;
}

void raise_descriptor_limit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

// A client opening 300 connections gets its share of the relay's 256 places; the
// rest are refused like connections past the cap, and another client still gets in.
TEST_F(RelayTest, OneSourceHoldsAtMostItsShareOfTheConnections) {
  raise_descriptor_limit();
  TcpTarget target;
  start(test::kHostPublicV4, 40014, false, target.port());
  const size_t share = limits().relay_source_share;
  ASSERT_LT(share, static_cast<size_t>(kRelayConnectionPermits));
  std::vector<int> open;
  size_t relayed = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto got = relayed_tcp(test::kAllowedClient, 40014, open);
    ASSERT_TRUE(got) << "connection " << i << " was neither relayed nor closed";
    (*got ? relayed : refused) += 1;
  }
  EXPECT_EQ(relayed, share);
  EXPECT_EQ(refused, 300 - share);
  EXPECT_EQ(target.accepted(), static_cast<int>(share));

  EXPECT_EQ(relayed_tcp(test::kOutsideClient, 40014, open), std::optional<bool>(true));
  // Once one of its connections has ended, the busy client gets a place again.
  ::shutdown(open.front(), SHUT_WR);
  EXPECT_TRUE(read_to_end(open.front()));
  ::close(open.front());
  open.erase(open.begin());
  bool again = false;
  for (int attempt = 0; attempt < 50 && !again; ++attempt) {
    again = relayed_tcp(test::kAllowedClient, 40014, open) == std::optional<bool>(true);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
  for (int c : open) ::close(c);
}

// The same for UDP sessions: the peers of one address get their share, the next one
// is ignored, and a peer at another address still gets a session.
TEST_F(RelayTest, OneSourceHoldsAtMostItsShareOfTheUdpSessions) {
  raise_descriptor_limit();
  UdpTarget target;
  start(test::kHostPublicV4, 40015, true, target.port());
  const size_t share = limits().relay_source_share;
  std::vector<int> peers;
  for (size_t i = 0; i < share; ++i) {
    int fd = udp_peer_from(test::kAllowedClient);
    peers.push_back(fd);
    std::string tag = "p" + std::to_string(i);
    ASSERT_EQ(udp_exchange(fd, test::kHostPublicV4, 40015, tag), "echo:" + tag) << i;
  }
  int over = udp_peer_from(test::kAllowedClient);
  timeval tv{0, 300'000};
  ::setsockopt(over, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(udp_exchange(over, test::kHostPublicV4, 40015, "over"), "<none>");
  int other = udp_peer_from(test::kOutsideClient);
  EXPECT_EQ(udp_exchange(other, test::kHostPublicV4, 40015, "other"), "echo:other");
  // The peers that have a session keep it.
  EXPECT_EQ(udp_exchange(peers.front(), test::kHostPublicV4, 40015, "still"), "echo:still");
  EXPECT_EQ(target.sources().size(), share + 2);
  for (int fd : peers) ::close(fd);
  ::close(over);
  ::close(other);
}

// A client that sends and vanishes makes the relay's reply bounce: the ICMP refusal
// that comes back is reported on the public socket (here at once, through
// IP_RECVERR), and must not end the relay of a publication that still shows active.
TEST_F(RelayTest, UdpRelayGoesOnAfterAReceiveErrorThatPasses) {
  UdpTarget target(150ms);
  auto listener =
      bind_public_listener(rt.executor(), ip::make_address(test::kHostPublicV4), 40016, true);
  ASSERT_TRUE(listener) << listener.error().joined();
  auto& socket = std::get<std::shared_ptr<ip::udp::socket>>(*listener);
  int on = 1;
  ASSERT_EQ(::setsockopt(socket->native_handle(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  spawn_detached(rt.executor(),
                 run_relay_listener({std::move(*listener), {}, target.port(), false, cancel.child()}));

  for (int round = 0; round < 3; ++round) {
    int gone = socket_from(test::kAllowedClient, SOCK_DGRAM);
    socklen_t len;
    sockaddr_storage dst = socket_address(test::kHostPublicV4, 40016, len);
    ASSERT_EQ(::sendto(gone, "x", 1, 0, reinterpret_cast<sockaddr*>(&dst), len), 1);
    ::close(gone);  // before the (delayed) reply comes back
    std::this_thread::sleep_for(300ms);
    int a = socket_from(test::kOutsideClient, SOCK_DGRAM);
    EXPECT_EQ(udp_exchange(a, test::kHostPublicV4, 40016, "on"), "echo:on") << round;
    ::close(a);
  }
}

// Bytes still in a pipe when their connection ends are dropped with the pipe: later
// connections, which take their pipes from the same spares, carry exactly their own.
TEST_F(RelayTest, BytesLeftInAPipeNeverReachAnotherConnection) {
  StalledTarget stalled;
  TcpTarget echo;
  CancellationToken stalled_relay = cancel.child();
  {
    auto listener =
        bind_public_listener(rt.executor(), ip::make_address(test::kHostPublicV4), 40017, false);
    ASSERT_TRUE(listener) << listener.error().joined();
    spawn_detached(rt.executor(), run_relay_listener({std::move(*listener), {}, stalled.port(),
                                                      false, stalled_relay}));
  }
  start(test::kHostPublicV4, 40018, false, echo.port());

  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40017);
    ASSERT_GE(c, 0);
    // Send until nothing more is taken for a while: the target's and the relay's
    // buffers are full, and the relay holds bytes it could not pass on.
    std::string junk(64 * 1024, static_cast<char>('A' + i));
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < 200ms) {
      if (::send(c, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        quiet_since = std::chrono::steady_clock::now();
      else
        std::this_thread::sleep_for(5ms);
    }
    stuck.push_back(c);
  }
  stalled_relay.cancel();
  for (int c : stuck) EXPECT_TRUE(read_to_end(c));  // closed by the relay
  for (int c : stuck) ::close(c);

  for (int i = 0; i < 32; ++i) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40018);
    ASSERT_GE(c, 0);
    std::string payload(100'000 + i, '\0');
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>('a' + (k + i) % 26);
    std::thread writer([&] {
      send_all(c, payload);
      ::shutdown(c, SHUT_WR);
    });
    auto back = read_to_end(c);
    writer.join();
    ASSERT_TRUE(back);
    // Compared whole, reported short: a failure is usually some other connection's bytes.
    ASSERT_TRUE(*back == payload) << "connection " << i << ": " << back->size()
                                  << " bytes back, starting \"" << back->substr(0, 24) << "\"";
    ::close(c);
  }
}

// Relayed connections and sessions draw on the process's descriptor budget: with its
// shared part spent, a new connection is refused like one past the cap and a new UDP
// peer is ignored, while the dashboard can still take its own; once descriptors come
// back, both are relayed again.
TEST_F(RelayTest, RelayRefusesWhenTheSharedDescriptorsAreSpent) {
  configure_descriptor_budget(4096);
  DescriptorBudget& budget = descriptor_budget();
  TcpTarget tcp_target;
  UdpTarget udp_target;
  start(test::kHostPublicV4, 40019, false, tcp_target.port());
  start(test::kHostPublicV4, 40020, true, udp_target.port());

  size_t spent = 0;
  while (budget.take_shared(1)) ++spent;
  ASSERT_GT(spent, 0u);
  std::vector<int> open;
  EXPECT_EQ(relayed_tcp(test::kAllowedClient, 40019, open), std::optional<bool>(false));
  EXPECT_EQ(tcp_target.accepted(), 0);
  int peer = socket_from(test::kAllowedClient, SOCK_DGRAM);
  timeval tv{0, 300'000};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(udp_exchange(peer, test::kHostPublicV4, 40020, "u"), "<none>");
  EXPECT_TRUE(udp_target.sources().empty());
  // The dashboard's floor is still there.
  EXPECT_TRUE(budget.take_dashboard(1));
  budget.give_back(1);

  budget.give_back(spent);
  EXPECT_EQ(relayed_tcp(test::kAllowedClient, 40019, open), std::optional<bool>(true));
  EXPECT_EQ(udp_exchange(peer, test::kHostPublicV4, 40020, "u"), "echo:u");
  for (int c : open) ::close(c);
  ::close(peer);
}

}  // namespace
}  // namespace cv
