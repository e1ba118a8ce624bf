// Publication relay benchmark: the same client and the same targets on 127.0.0.1,
// reached straight (raw loopback), through the relay (a Runtime with the service's two
// workers), through haproxy in TCP mode with two threads and through socat (one forked
// child per connection or UDP peer). All of it runs side by side in one private network
// namespace whose loopback also carries the documentation addresses 198.51.100.20 (the
// public side the proxies listen on) and 192.0.2.7 (the client). Needs root.
//
// Figures: TCP bulk MB/s with 1 and with 32 streams into a byte-counting sink; the
// connect + 1-byte echo time (p50/p99) and what each proxy adds over raw; 64-byte UDP
// round trips per second with 1 and with 32 peers (one datagram in flight each); and
// the growth of this process's resident memory while the relay holds 256 connections.
// Rounds alternate between the routes so that each sees the same machine load; the
// throughput figures are the median of the rounds.
//
//   relay_bench [SECONDS] [ROUNDS] [CONNECTS] [PHASES]
//     SECONDS   length of one throughput measurement (default 0.5)
//     ROUNDS    rounds of every throughput measurement (default 3)
//     CONNECTS  connect + echo samples per route (default 1000)
//     PHASES    which measurements to make, of "tcp,udp,connect" (default all; fewer
//               serve a profile of one of them)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cancel.h"
#include "common/detached.h"
#include "common/limits.h"
#include "common/runtime.h"
#include "common/spawn.h"
#include "network/public_listener.h"
#include "network/relay.h"

using namespace cv;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPublic = "198.51.100.20";
constexpr const char* kClient = "192.0.2.7";
constexpr const char* kLoopback = "127.0.0.1";

// Targets on 127.0.0.1, and the public ports of each proxy (sink, echo, UDP echo).
constexpr uint16_t kSinkTarget = 31001, kEchoTarget = 31002, kUdpTarget = 31003;
constexpr uint16_t kRelayBase = 41001, kHaproxyBase = 42001, kSocatBase = 43001;

constexpr int kOpenConnections = 256;
constexpr uint16_t kUdpPeerPorts = 50000;
constexpr int kUdpEchoThreads = 8;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

sockaddr_in v4(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

// A socket of `type` bound to source:source_port and connected to address:port; -1
// on failure. Receives time out after `timeout_ms`.
int connect_from(int type, const char* source, const char* address, uint16_t port,
                 int timeout_ms = 2000, uint16_t source_port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  if (source_port != 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in src = v4(source, source_port), dst = v4(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening or bound socket on 127.0.0.1:port.
int bind_loopback(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = v4(kLoopback, port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4096) != 0)) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// TCP target that reads and counts everything, one thread per connection.
class SinkTarget {
 public:
  SinkTarget() : fd_(bind_loopback(SOCK_STREAM, kSinkTarget)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SinkTarget() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
  }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mu_);
      open_.push_back(c);
      connections_.emplace_back([this, c] { drain(c); });
    }
  }
  void drain(int c) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      received_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    }
    std::lock_guard lock(mu_);
    std::erase(open_, c);
    ::close(c);
  }

  int fd_;
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
};

// TCP target that echoes whatever arrives on any number of connections, from one
// thread, and closes a connection at its end of stream.
class EchoTarget {
 public:
  EchoTarget() : fd_(bind_loopback(SOCK_STREAM, kEchoTarget)), ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    watch(fd_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoTarget() {
    stop_ = true;
    thread_.join();
    ::close(ep_);
    ::close(fd_);
  }

 private:
  void watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void serve() {
    std::vector<char> buf(64 * 1024);
    std::vector<int> open;
    epoll_event events[64];
    while (!stop_) {
      int n = ::epoll_wait(ep_, events, 64, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == fd_) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          watch(c);
          open.push_back(c);
          continue;
        }
        ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0 || ::send(fd, buf.data(), static_cast<size_t>(got), MSG_NOSIGNAL) < 0) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
          std::erase(open, fd);
          ::close(fd);
        }
      }
    }
    for (int c : open) ::close(c);
  }

  int fd_, ep_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// UDP target that sends every datagram back to where it came from, on several threads
// (each with a socket of its own on the same port; the kernel spreads the senders over
// them), so that with 32 peers the target is not what limits the raw column.
class UdpEchoTarget {
 public:
  explicit UdpEchoTarget(int threads) {
    for (int i = 0; i < threads; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      timeval tv{0, 100'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in sa = v4(kLoopback, kUdpTarget);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::fprintf(stderr, "cannot bind 127.0.0.1:%u: %s\n", kUdpTarget, std::strerror(errno));
        std::exit(1);
      }
      fds_.push_back(fd);
    }
    for (int fd : fds_) threads_.emplace_back([this, fd] { serve(fd); });
  }
  ~UdpEchoTarget() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  void serve(int fd) {
    char buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0)
        ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One way from the client to the targets.
struct Route {
  const char* name;
  const char* source;   // the client's address
  const char* address;  // where the client connects
  uint16_t sink, echo, udp;
  bool has_udp;
};

// Bulk TCP into the sink over `streams` connections for about `seconds`: MB/s from
// the first byte sent until the sink has counted the last; 0 when a connect fails.
double bulk(const Route& r, SinkTarget& sink, int streams, double seconds) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = connect_from(SOCK_STREAM, r.source, r.address, r.sink);
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return 0;
    }
    fds.push_back(fd);
  }
  uint64_t before = sink.received();
  std::atomic<uint64_t> sent{0};
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> senders;
  for (int fd : fds) {
    senders.emplace_back([fd, deadline, &sent] {
      std::string chunk(256 * 1024, 'x');
      uint64_t mine = 0;
      while (Clock::now() < deadline) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        mine += static_cast<uint64_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      sent += mine;
    });
  }
  for (auto& t : senders) t.join();
  while (sink.received() - before < sent && seconds_since(start) < seconds + 10) ::usleep(100);
  double t = seconds_since(start);
  uint64_t got = sink.received() - before;
  for (int fd : fds) ::close(fd);
  return static_cast<double>(got) / 1e6 / t;
}

// One connect + 1-byte echo, in microseconds; nullopt when it failed.
std::optional<double> connect_echo(const Route& r) {
  auto start = Clock::now();
  int fd = connect_from(SOCK_STREAM, r.source, r.address, r.echo);
  if (fd < 0) return std::nullopt;
  char c = 'e';
  bool ok = ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1;
  double us = seconds_since(start) * 1e6;
  ::close(fd);
  if (!ok) return std::nullopt;
  return us;
}

// 64-byte round trips per second with `peers` clients in parallel, one datagram in
// flight each, for about `seconds`. A lost datagram is sent again after 200 ms. Peer p
// always sends from port kUdpPeerPorts + p, so later rounds meet the sessions (and
// socat's children) that the first one set up instead of piling up new ones.
double udp_rate(const Route& r, int peers, double seconds) {
  std::latch ready(peers), go(1);
  Clock::time_point deadline;
  std::atomic<uint64_t> trips{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < peers; ++p) {
    threads.emplace_back([&, p] {
      int fd = connect_from(SOCK_DGRAM, r.source, r.address, r.udp, 200,
                            static_cast<uint16_t>(kUdpPeerPorts + p));
      char out[64], in[2048];
      std::memset(out, 'u', sizeof out);
      // The first datagram makes the proxy set up this peer's flow (socat forks).
      bool warm = false;
      for (int i = 0; fd >= 0 && i < 25 && !warm; ++i)
        warm = ::send(fd, out, sizeof out, 0) == sizeof out && ::recv(fd, in, sizeof in, 0) > 0;
      if (!warm) failed = true;
      ready.count_down();
      go.wait();
      uint64_t mine = 0;
      while (warm && Clock::now() < deadline) {
        if (::send(fd, out, sizeof out, 0) != sizeof out) break;
        if (::recv(fd, in, sizeof in, 0) == sizeof out) ++mine;
      }
      trips += mine;
      if (fd >= 0) ::close(fd);
    });
  }
  ready.wait();
  auto start = Clock::now();
  deadline = start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(seconds));
  go.count_down();
  for (auto& t : threads) t.join();
  if (failed) return 0;
  return static_cast<double>(trips) / seconds_since(start);
}

long vm_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// This process's resident memory growth (KiB) while `kOpenConnections` connections
// are open through the relay, each having carried one echoed byte; -1 on failure.
long relay_rss_growth(const Route& relay) {
  // One connection first, so one-time set-up (worker arenas, the first strand) is not
  // counted as the cost of the connections.
  if (!connect_echo(relay)) return -1;
  ::usleep(50'000);
  long before = vm_rss_kib();
  std::vector<int> open;
  bool ok = true;
  for (int i = 0; i < kOpenConnections && ok; ++i) {
    int fd = connect_from(SOCK_STREAM, relay.source, relay.address, relay.echo);
    char c = 'r';
    ok = fd >= 0 && ::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1;
    if (fd >= 0) open.push_back(fd);
  }
  ::usleep(50'000);
  long after = vm_rss_kib();
  for (int fd : open) ::close(fd);
  return ok ? after - before : -1;
}

// A proxy process in a process group of its own (socat's forked children go with it).
class Proxy {
 public:
  Proxy(std::vector<std::string> argv, int err_fd) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.in = StdioSpec::null();
    o.out = StdioSpec::null();
    o.err = err_fd >= 0 ? StdioSpec::file(err_fd) : StdioSpec::null();
    o.new_process_group = true;
    auto c = spawn(o);
    if (!c) {
      std::fprintf(stderr, "cannot start %s: %s\n", o.argv[0].c_str(),
                   c.error().joined().c_str());
      return;
    }
    child_ = std::move(*c);
  }
  ~Proxy() {
    if (child_.pid() <= 0 || child_.exited()) return;
    ::kill(-child_.pid(), SIGTERM);
    (void)child_.wait_blocking();
  }
  bool running() const { return child_.pid() > 0 && !child_.exited(); }

 private:
  Child child_;
};

// Waits until address:port accepts TCP connections (up to 5 s).
bool wait_listening(const char* source, const char* address, uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    int fd = connect_from(SOCK_STREAM, source, address, port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    ::usleep(50'000);
  }
  return false;
}

std::string haproxy_config() {
  std::string cfg =
      "global\n"
      "  nbthread 2\n"
      "  maxconn 8192\n"
      "defaults\n"
      "  mode tcp\n"
      "  timeout connect 5s\n"
      "  timeout client 60s\n"
      "  timeout server 60s\n";
  auto listen = [&](const char* name, uint16_t port, uint16_t target) {
    cfg += std::string("listen ") + name + "\n  bind " + kPublic + ":" + std::to_string(port) +
           "\n  server target 127.0.0.1:" + std::to_string(target) + "\n";
  };
  listen("sink", kHaproxyBase, kSinkTarget);
  listen("echo", kHaproxyBase + 1, kEchoTarget);
  return cfg;
}

std::vector<std::string> socat_tcp(uint16_t port, uint16_t target) {
  return {"socat", "TCP4-LISTEN:" + std::to_string(port) + ",bind=" + kPublic +
                       ",reuseaddr,fork,nodelay,backlog=4096",
          "TCP4:127.0.0.1:" + std::to_string(target) + ",nodelay"};
}

std::string enter_bench_network() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
  // No thread exists yet, so a shell child is safe; it shares our new namespace.
  std::string script = std::string("ip link set lo up && ip addr add ") + kPublic +
                       "/32 dev lo && ip addr add " + kClient + "/32 dev lo";
  int rc = std::system(script.c_str());
  if (rc != 0) return "`" + script + "` failed (is iproute2 installed?)";
  return "";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

struct Figures {
  std::vector<double> bulk1, bulk32, udp1, udp32, connects;
  int connect_failures = 0;
};

void cell(double v, const char* format = "%12.0f") {
  if (std::isnan(v)) std::printf("%12s", "n/a");
  else std::printf(format, v);
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int connects = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::string phases = argc > 4 ? argv[4] : "tcp,udp,connect";
  auto phase = [&](const char* name) { return phases.find(name) != std::string::npos; };
  if (seconds <= 0 || seconds > 60 || rounds < 1 || rounds > 100 || connects < 10 ||
      connects > 1'000'000 || !(phase("tcp") || phase("udp") || phase("connect"))) {
    std::fprintf(stderr,
                 "usage: relay_bench [SECONDS 0-60] [ROUNDS 1-100] [CONNECTS >= 10] [PHASES]\n");
    return 2;
  }
  std::string failure = enter_bench_network();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  SinkTarget sink;
  EchoTarget echo;
  UdpEchoTarget udp_echo(kUdpEchoThreads);

  const std::vector<Route> routes = {
      {"raw", kLoopback, kLoopback, kSinkTarget, kEchoTarget, kUdpTarget, true},
      {"relay", kClient, kPublic, kRelayBase, kRelayBase + 1, kRelayBase + 2, true},
      {"haproxy", kClient, kPublic, kHaproxyBase, kHaproxyBase + 1, 0, false},
      {"socat", kClient, kPublic, kSocatBase, kSocatBase + 1, kSocatBase + 2, true},
  };
  const Route& relay = routes[1];

  // The relay, as the service runs it: two workers, one strand per listener. Every
  // connection of the benchmark comes from one client address, so its share of a
  // relay's places is raised to all of them (the memory figure opens 256 at once).
  mutable_limits().relay_source_share = kRelayConnectionPermits;
  Runtime rt(2, 2);
  CancellationToken cancel;
  auto start_relay = [&](uint16_t port, bool udp, uint16_t target) {
    auto listener = bind_public_listener(rt.executor(), asio::ip::make_address(kPublic), port, udp);
    if (!listener) {
      std::fprintf(stderr, "relay bind %u: %s\n", port, listener.error().joined().c_str());
      std::exit(1);
    }
    RelaySpec spec{std::move(*listener), {}, target, false, cancel.child()};
    spawn_detached(rt.executor(), run_relay_listener(std::move(spec)));
  };
  start_relay(relay.sink, false, kSinkTarget);
  start_relay(relay.echo, false, kEchoTarget);
  start_relay(relay.udp, true, kUdpTarget);

  // Measured first, before bulk traffic has grown the workers' heaps.
  long rss_kib = relay_rss_growth(relay);

  char cfg_path[] = "/tmp/cv-relay-bench-haproxy-XXXXXX";
  int cfg_fd = ::mkstemp(cfg_path);
  char log_path[] = "/tmp/cv-relay-bench-haproxy-log-XXXXXX";
  int log_fd = ::mkstemp(log_path);
  std::string cfg = haproxy_config();
  if (cfg_fd < 0 || log_fd < 0 || ::write(cfg_fd, cfg.data(), cfg.size()) != ssize_t(cfg.size())) {
    std::fprintf(stderr, "cannot write the haproxy configuration\n");
    return 1;
  }
  ::close(cfg_fd);
  int status = 0;
  {
    Proxy haproxy({"/usr/sbin/haproxy", "-db", "-f", cfg_path}, log_fd);
    Proxy socat_sink(socat_tcp(kSocatBase, kSinkTarget), -1);
    Proxy socat_echo(socat_tcp(kSocatBase + 1, kEchoTarget), -1);
    Proxy socat_udp({"socat", "UDP4-LISTEN:" + std::to_string(kSocatBase + 2) + ",bind=" + kPublic +
                                  ",reuseaddr,fork",
                     "UDP4:127.0.0.1:" + std::to_string(kUdpTarget)},
                    -1);
    bool up = true;
    for (const Route& r : routes)
      up = up && wait_listening(r.source, r.address, r.sink) &&
           wait_listening(r.source, r.address, r.echo);
    if (!up || !haproxy.running()) {
      std::fprintf(stderr, "a proxy did not start; haproxy's output:\n");
      std::ifstream log(log_path);
      std::string line;
      while (std::getline(log, line)) std::fprintf(stderr, "  %s\n", line.c_str());
      status = 1;
    } else {
      std::vector<Figures> figures(routes.size());
      for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < routes.size() && phase("tcp"); ++i) {
          figures[i].bulk1.push_back(bulk(routes[i], sink, 1, seconds));
          figures[i].bulk32.push_back(bulk(routes[i], sink, 32, seconds));
        }
        for (size_t i = 0; i < routes.size() && phase("udp"); ++i) {
          if (!routes[i].has_udp) continue;
          figures[i].udp1.push_back(udp_rate(routes[i], 1, seconds));
          figures[i].udp32.push_back(udp_rate(routes[i], 32, seconds));
        }
      }
      // In blocks of samples alternating between the routes, each block after a short
      // pause and a few unrecorded connects: what one route leaves behind (socat's
      // children exiting) must not land on the next one's figures.
      constexpr int kBlock = 100, kWarm = 5;
      for (int done = 0; done < connects && phase("connect"); done += kBlock) {
        for (size_t i = 0; i < routes.size(); ++i) {
          ::usleep(20'000);
          for (int n = 0; n < kWarm + std::min(kBlock, connects - done); ++n) {
            auto us = connect_echo(routes[i]);
            if (!us) ++figures[i].connect_failures;
            else if (n >= kWarm) figures[i].connects.push_back(*us);
          }
        }
      }

      std::vector<double> b1, b32, u1, u32, p50, p99;
      for (size_t i = 0; i < routes.size(); ++i) {
        b1.push_back(median(figures[i].bulk1));
        b32.push_back(median(figures[i].bulk32));
        u1.push_back(routes[i].has_udp ? median(figures[i].udp1) : NAN);
        u32.push_back(routes[i].has_udp ? median(figures[i].udp32) : NAN);
        p50.push_back(percentile(figures[i].connects, 0.50));
        p99.push_back(percentile(figures[i].connects, 0.99));
      }
      std::printf("relay benchmark: %.2f s per throughput run, median of %d round(s), %d connects\n\n",
                  seconds, rounds, connects);
      std::printf("%-34s", "");
      for (const Route& r : routes) std::printf("%12s", r.name);
      std::printf("\n");
      auto row = [&](const char* label, const std::vector<double>& v, const char* format) {
        std::printf("%-34s", label);
        for (double x : v) cell(x, format);
        std::printf("\n");
      };
      auto added = [&](const std::vector<double>& v) {
        std::vector<double> out;
        for (double x : v) out.push_back(x - v[0]);
        out[0] = NAN;
        return out;
      };
      row("TCP bulk, 1 stream (MB/s)", b1, "%12.0f");
      row("TCP bulk, 32 streams (MB/s)", b32, "%12.0f");
      row("connect+echo p50 (us)", p50, "%12.1f");
      row("connect+echo p99 (us)", p99, "%12.1f");
      row("  added over raw, p50 (us)", added(p50), "%12.1f");
      row("  added over raw, p99 (us)", added(p99), "%12.1f");
      row("UDP 64 B, 1 peer (round trips/s)", u1, "%12.0f");
      row("UDP 64 B, 32 peers (round trips/s)", u32, "%12.0f");
      for (size_t i = 0; i < routes.size(); ++i)
        if (figures[i].connect_failures > 0)
          std::printf("(%s: %d connect+echo attempts failed)\n", routes[i].name,
                      figures[i].connect_failures);
      double rss_mib = static_cast<double>(rss_kib) / 1024.0;
      if (rss_kib >= 0)
        std::printf("relay RSS growth with %d open connections: %.1f MiB (%.1f KiB each)\n",
                    kOpenConnections, rss_mib,
                    static_cast<double>(rss_kib) / kOpenConnections);
      else
        std::printf("relay RSS growth: the %d connections could not all be opened\n",
                    kOpenConnections);

      const size_t R = 1, H = 2, S = 3;
      double add50 = p50[R] - p50[0];
      std::printf("\nratios (target):\n");
      std::printf("  TCP 1 stream relay/raw   %.2fx  (>= 0.9x: %s)\n", b1[R] / b1[0],
                  verdict(b1[R] >= 0.9 * b1[0]));
      std::printf("  TCP 32 streams relay     %.2fx haproxy, %.2fx socat  (>= 2.0x, >= 0.55x: %s)\n",
                  b32[R] / b32[H], b32[R] / b32[S],
                  verdict(b32[R] >= 2 * b32[H] && b32[R] >= 0.55 * b32[S]));
      std::printf("  TCP 1 stream relay       %.2fx haproxy, %.2fx socat\n", b1[R] / b1[H],
                  b1[R] / b1[S]);
      std::printf("  added connect p50        relay %.1f us (haproxy %.1f, socat %.1f)  (<= haproxy: %s)\n",
                  add50, p50[H] - p50[0], p50[S] - p50[0], verdict(add50 <= p50[H] - p50[0]));
      std::printf("  UDP relay/socat          1 peer %.2fx, 32 peers %.2fx  (>= 1.0x, >= 0.5x: %s)\n",
                  u1[R] / u1[S], u32[R] / u32[S], verdict(u1[R] >= u1[S] && u32[R] >= 0.5 * u32[S]));
      std::printf("  relay RSS growth         %.1f MiB  (<= 40 MiB: %s)\n", rss_mib,
                  verdict(rss_kib >= 0 && rss_mib <= 40));
    }
  }
  ::close(log_fd);
  ::unlink(cfg_path);
  ::unlink(log_path);
  cancel.cancel();
  rt.stop();
  return status;
}
