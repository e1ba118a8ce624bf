// Relay proxy benchmark, all on loopback: TCP bulk throughput with 1 and 16
// connections at once and 64-byte UDP round trips per second, side by side for raw
// loopback, a socat forwarder and the relay proxy (a listen session of our own whose
// gateway hands each relayed client to a flow), the last twice: against a fast
// gateway (bench/proxy_bench_gateway, several threads), which leaves the service as
// the limit, and against the test suite's relay gateway on python3-websockets, whose
// one core hides most of the service's ceiling. The service side runs as a program of
// its own (this one, with --service), so its CPU time per relayed GiB is read from
// /proc and set beside socat's (socat's forked children included) and the gateway's,
// which shows which side was the bottleneck.
//
//   proxy_bench GATEWAY_SCRIPT [SECONDS]
//     GATEWAY_SCRIPT  tests/support/relay_gateway.py (bench/proxy_bench.sh passes it)
//     SECONDS         length of one measurement (default 2)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "common/json.h"
#include "common/os/host_facts.h"
#include "common/spawn.h"
#include "proxy/origin.h"
#include "proxy/session.h"
#include "store/database.h"
#include "store/settings.h"

using namespace cv;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kKey(64, 'b');
constexpr size_t kChunk = 64 * 1024;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// A socket bound on 127.0.0.1 outside 32000-32999 (a relay target there is refused).
int bound_socket(int type, uint16_t& port) {
  for (;;) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (port < 32000 || port > 32999) return fd;
    ::close(fd);
  }
}

uint16_t pick_port() {
  uint16_t port = 0;
  ::close(bound_socket(SOCK_STREAM, port));
  return port;
}

int connect_tcp(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// User plus system CPU seconds of `pid`, with its reaped children when asked.
double cpu_seconds(pid_t pid, bool children) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (rest >> x) f.push_back(x);
  // Fields from the state on: utime is the 12th, stime 13th, cutime 14th, cstime 15th.
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The TCP sink: counts every byte received on every connection.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::atomic<uint64_t> received{0};
  void run() {
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([this, c] {
        std::vector<char> buf(1 << 18);
        for (;;) {
          ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          received += static_cast<uint64_t>(n);
        }
        ::close(c);
      }).detach();
    }
  }
};

void udp_echo(int fd) {
  char buf[65536];
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// The account service's plan reply, to every request.
void account_service(int fd, std::string plan) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      ::close(fd);
      return;
    }
    char buf[8192];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(plan.size()) + "\r\nConnection: close\r\n\r\n" + plan;
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

// The service side: two rules (TCP to the sink, UDP to the echo) against the account
// service at `origin`, with its store in `dir` (made and removed by the parent),
// until it is killed. Run as a program of its own (proxy_bench --service ...) so its
// CPU time is its own and it starts without the parent's threads.
[[noreturn]] void run_service(const std::string& origin, const std::string& dir,
                              uint16_t tcp_target, uint16_t udp_target) {
  ::setenv(kProxyOriginVariable, origin.c_str(), 1);
  if (!init_database(dir).ok()) std::_Exit(2);
  {
    auto db = open_database(dir);
    if (!db || !put_setting(*db, "proxy-binding", "bench").ok()) std::_Exit(2);
  }
  Runtime rt;
  AppState state = make_app_state(rt.executor());
  state.setup().data_dir = dir;
  Resource tcp{std::nullopt, tcp_target, "tcp"};
  Resource udp{std::nullopt, udp_target, "udp"};
  asio::co_spawn(rt.executor(), start_proxy_session(state, 0, tcp, kKey), asio::use_future).get();
  asio::co_spawn(rt.executor(), start_proxy_session(state, 1, udp, kKey), asio::use_future).get();
  for (;;) ::pause();
}

// The gateway's control channel: one JSON line each way.
struct Control {
  int fd = -1;
  std::string pending;
  Json call(const Json& request) {
    std::string line = request.dump() + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    for (;;) {
      size_t nl = pending.find('\n');
      if (nl != std::string::npos) {
        Json out = Json::parse(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        return out;
      }
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Json::object();
      pending.append(buf, static_cast<size_t>(n));
    }
  }
};

// Bytes pushed through `port` by `connections` clients for `seconds`, until the sink
// has them all. MiB/s and the bytes.
std::pair<double, uint64_t> bulk(uint16_t port, int connections, double seconds, Sink& sink) {
  uint64_t before = sink.received;
  std::atomic<uint64_t> sent{0};
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      int fd = connect_tcp(port);
      if (fd < 0) return;
      std::vector<char> chunk(kChunk, 'p');
      while (Clock::now() < until) {
        ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char b;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)::recv(fd, &b, 1, 0);  // the far end's close (the relay: after "fin")
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sink.received - before < sent && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t got = sink.received - before;
  return {static_cast<double>(got) / (1 << 20) / elapsed, got};
}

// 64-byte UDP round trips per second through `port`.
double round_trips(uint16_t port, double seconds) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = loopback(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char msg[64] = {};
  char buf[128];
  // The first one sets the peer's flow up (socat forks, the gateway asks for a flow).
  for (int i = 0; i < 20; ++i) {
    ::send(fd, msg, sizeof msg, 0);
    if (::recv(fd, buf, sizeof buf, 0) == 64) break;
  }
  uint64_t count = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    ::send(fd, msg, sizeof msg, 0);
    if (::recv(fd, buf, sizeof buf, 0) != 64) continue;
    ++count;
  }
  ::close(fd);
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

Child start_program(std::vector<std::string> argv, bool pipes) {
  SpawnOptions o;
  o.argv = std::move(argv);
  if (pipes) {
    o.in = StdioSpec::pipe();
    o.out = StdioSpec::pipe();
  }
  o.out = pipes ? o.out : StdioSpec::null();
  o.err = StdioSpec::null();
  o.new_process_group = true;  // socat's forked children go with it
  auto child = spawn(o);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.argv[0].c_str(), child.error().message().c_str());
    std::exit(1);
  }
  return std::move(*child);
}

struct Figures {
  double bulk1 = 0, bulk16 = 0, udp = 0;
  double cpu_per_gib = 0, gateway_cpu_per_gib = 0;
  // Cores in use during the 1- and the 16-connection runs.
  double busy1 = 0, busy16 = 0, gateway_busy1 = 0, gateway_busy16 = 0;
};

// Who forwards on one route, and whose CPU time counts.
struct Route {
  std::string name;
  uint16_t tcp = 0, udp = 0;
  pid_t pid = 0;          // the forwarder (0: none)
  bool children = false;  // with its reaped children (socat forks per connection)
  pid_t gateway = 0;      // the relay gateway (0: none)
};

Figures measure(const Route& r, double seconds, Sink& sink) {
  Figures f;
  auto cpu = [&](pid_t pid, bool children) { return pid ? cpu_seconds(pid, children) : 0.0; };
  uint64_t bytes = 0;
  double forwarder = 0, gateway = 0;
  for (int connections : {1, 16}) {
    double cpu0 = cpu(r.pid, r.children), gw0 = cpu(r.gateway, false);
    auto start = Clock::now();
    auto [rate, got] = bulk(r.tcp, connections, seconds, sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // socat reaps its children
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double used = cpu(r.pid, r.children) - cpu0, gw_used = cpu(r.gateway, false) - gw0;
    (connections == 1 ? f.bulk1 : f.bulk16) = rate;
    (connections == 1 ? f.busy1 : f.busy16) = used / wall;
    (connections == 1 ? f.gateway_busy1 : f.gateway_busy16) = gw_used / wall;
    bytes += got;
    forwarder += used;
    gateway += gw_used;
  }
  double gib = static_cast<double>(bytes) / (1ull << 30);
  f.cpu_per_gib = forwarder / gib;
  f.gateway_cpu_per_gib = gateway / gib;
  f.udp = round_trips(r.udp, seconds);
  return f;
}

// A plan server on `fd` (already listening), on a thread of its own, until the
// descriptor is shut down.
void start_account_service(int fd, const std::string& gateway_port) {
  std::string plan = R"({"gateway":"http://127.0.0.1:)" + gateway_port + R"(/","connection":"bench"})";
  std::thread(account_service, fd, plan).detach();
}

// One relay proxy route: a relay gateway, an account service whose plan names it and
// the service side in a child of its own, with both listen sessions announced.
class ProxyRoute {
 public:
  ProxyRoute(std::vector<std::string> gateway_argv, const std::string& self, uint16_t tcp_target,
             uint16_t udp_target) {
    gateway_ = start_program(std::move(gateway_argv), true);
    std::string first;
    char c;
    while (::read(gateway_.stdout_fd(), &c, 1) == 1 && c != '\n') first += c;
    Json ports = Json::parse(first, nullptr, false);
    if (!ports.is_object()) {
      std::fprintf(stderr, "the relay gateway did not start: %s\n", first.c_str());
      return;
    }
    uint16_t account_port = 0;
    account_fd_ = bound_socket(SOCK_STREAM, account_port);
    ::listen(account_fd_, 64);
    start_account_service(account_fd_, std::to_string(ports["gateway"].get<int>()));
    char dir_template[] = "/tmp/proxy-bench-XXXXXX";
    dir_ = ::mkdtemp(dir_template);
    service_ = start_program({self, "--service",
                              "http://127.0.0.1:" + std::to_string(account_port) + "/", dir_,
                              std::to_string(tcp_target), std::to_string(udp_target)},
                             false);
    control_.fd = connect_tcp(static_cast<uint16_t>(ports["control"].get<int>()));
    for (int i = 0; i < 2; ++i) {
      Json l = control_.call({{"cmd", "wait_listen"}, {"timeout", 15}});
      if (!l["listen"].is_number()) {
        std::fprintf(stderr, "the service's listen sessions did not reach the gateway\n");
        return;
      }
      (l["protocol"] == "udp" ? udp_ : tcp_) = static_cast<uint16_t>(l["port"].get<int>());
      // As a real gateway does, so the listen socket never meets its 25 s silence limit.
      control_.call({{"cmd", "auto_ping"}, {"listen", l["listen"]}, {"interval", 10}});
    }
  }
  ~ProxyRoute() {
    if (service_.pid() > 0) {
      service_.kill(SIGKILL);
      (void)service_.wait_blocking();
    }
    if (control_.fd >= 0) ::close(control_.fd);
    if (account_fd_ >= 0) ::shutdown(account_fd_, SHUT_RDWR);
    gateway_.close_stdin();
    if (gateway_.pid() > 0 && !gateway_.exits_within(std::chrono::milliseconds(2000)))
      gateway_.kill(SIGKILL);
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  bool ready() const { return tcp_ != 0 && udp_ != 0; }
  Route route(std::string name) const {
    return {std::move(name), tcp_, udp_, service_.pid(), false, gateway_.pid()};
  }

 private:
  Child gateway_, service_;
  Control control_;
  int account_fd_ = -1;
  std::string dir_;
  uint16_t tcp_ = 0, udp_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--service")
    run_service(argv[2], argv[3], static_cast<uint16_t>(std::atoi(argv[4])),
                static_cast<uint16_t>(std::atoi(argv[5])));
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (argc < 2 || seconds <= 0 || seconds > 60) {
    std::fprintf(stderr, "usage: proxy_bench GATEWAY_SCRIPT [SECONDS 0-60]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  auto self = os::executable_path();
  if (!self) {
    std::fprintf(stderr, "cannot find this program: %s\n", self.error().joined().c_str());
    return 1;
  }
  std::string fast_gateway = std::filesystem::path(*self).parent_path() / "proxy_bench_gateway";
  if (::access(fast_gateway.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no %s (build the target proxy_bench_gateway)\n", fast_gateway.c_str());
    return 1;
  }

  Sink sink;
  sink.fd = bound_socket(SOCK_STREAM, sink.port);
  ::listen(sink.fd, 256);
  uint16_t udp_port = 0;
  int udp_fd = bound_socket(SOCK_DGRAM, udp_port);
  std::thread(&Sink::run, &sink).detach();
  std::thread(udp_echo, udp_fd).detach();

  uint16_t socat_tcp = pick_port(), socat_udp = pick_port();
  Child socat_t = start_program({"socat", "TCP4-LISTEN:" + std::to_string(socat_tcp) +
                                               ",bind=127.0.0.1,fork,reuseaddr",
                                 "TCP4:127.0.0.1:" + std::to_string(sink.port)}, false);
  Child socat_u = start_program({"socat", "UDP4-LISTEN:" + std::to_string(socat_udp) +
                                               ",bind=127.0.0.1,fork,reuseaddr",
                                 "UDP4:127.0.0.1:" + std::to_string(udp_port)}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  std::vector<std::string> names;
  std::vector<Figures> figures;
  auto run = [&](const Route& r) {
    names.push_back(r.name);
    figures.push_back(measure(r, seconds, sink));
  };
  run({"loopback", sink.port, udp_port, 0, false, 0});
  run({"socat", socat_tcp, socat_udp, socat_t.pid(), true, 0});
  // One route at a time, so an idle one costs the measured one nothing.
  const std::vector<std::pair<std::string, std::vector<std::string>>> gateways = {
      {"proxy/fast gw", {fast_gateway, "4"}},
      {"proxy/py gw", {"/usr/bin/python3", argv[1]}},
  };
  for (const auto& [name, gateway_argv] : gateways) {
    ProxyRoute route(gateway_argv, *self, sink.port, udp_port);
    if (!route.ready()) return 1;
    run(route.route(name));
  }

  std::printf("relay proxy benchmark: %.1f s per measurement, all on 127.0.0.1; the fast\n"
              "gateway is bench/proxy_bench_gateway (4 threads), the Python one the test suite's\n\n",
              seconds);
  std::printf("%-30s", "");
  for (const auto& n : names) std::printf("%15s", n.c_str());
  auto row = [&](const char* label, auto field, const char* format, bool forwarders_only) {
    std::printf("\n%-30s", label);
    for (size_t i = 0; i < figures.size(); ++i) {
      if (forwarders_only && i == 0) std::printf("%15s", "-");
      else std::printf(format, field(figures[i]));
    }
  };
  auto gateway_row = [&](const char* label, auto field) {
    std::printf("\n%-30s", label);
    for (size_t i = 0; i < figures.size(); ++i) {
      if (i < 2) std::printf("%15s", "-");
      else std::printf("%15.2f", field(figures[i]));
    }
  };
  row("TCP bulk, 1 conn (MiB/s)", [](const Figures& f) { return f.bulk1; }, "%15.1f", false);
  row("TCP bulk, 16 conns (MiB/s)", [](const Figures& f) { return f.bulk16; }, "%15.1f", false);
  row("UDP 64 B round trips/s", [](const Figures& f) { return f.udp; }, "%15.0f", false);
  row("CPU s per GiB (forwarder)", [](const Figures& f) { return f.cpu_per_gib; }, "%15.2f", true);
  gateway_row("CPU s per GiB (gateway)", [](const Figures& f) { return f.gateway_cpu_per_gib; });
  row("cores busy, 1 conn (fwd)", [](const Figures& f) { return f.busy1; }, "%15.2f", true);
  row("cores busy, 16 conns (fwd)", [](const Figures& f) { return f.busy16; }, "%15.2f", true);
  gateway_row("cores busy, 1 conn (gateway)", [](const Figures& f) { return f.gateway_busy1; });
  gateway_row("cores busy, 16 conns (gw)", [](const Figures& f) { return f.gateway_busy16; });
  const Figures& socat = figures[1];
  const Figures& fast = figures[2];
  std::printf("\n\nrelay proxy (fast gateway) / socat: 1 conn %.2fx (target >= 1.0x), 16 conns %.2fx;\n"
              "service cores busy at 16 conns %.2f of its 2 workers; CPU per GiB %.2fx socat's "
              "(target <= 2x)\n",
              fast.bulk1 / socat.bulk1, fast.bulk16 / socat.bulk16, fast.busy16,
              fast.cpu_per_gib / socat.cpu_per_gib);

  ::kill(-socat_t.pid(), SIGTERM);
  ::kill(-socat_u.pid(), SIGTERM);
  return 0;
}
