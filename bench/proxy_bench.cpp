// Relay proxy benchmark, all on loopback: TCP bulk throughput with 1 and 16
// connections at once and 64-byte UDP round trips per second, side by side for raw
// loopback, a socat forwarder and the relay proxy (a listen session of our own
// against the test relay gateway on python3-websockets, which hands each relayed
// client to a flow). The service side runs in a child process of its own, so its
// CPU time per relayed GiB is read from /proc and set beside socat's (socat's forked
// children included) and the gateway's, which shows which side was the bottleneck.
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
    if (c < 0) return;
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

// The service side: two rules (TCP to the sink, UDP to the echo), forever.
[[noreturn]] void run_service(const std::string& dir, const std::string& origin, uint16_t tcp_target,
                              uint16_t udp_target) {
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
  double busy = 0, gateway_busy = 0;  // cores in use during the bulk runs
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  if (argc < 2 || seconds <= 0 || seconds > 60) {
    std::fprintf(stderr, "usage: proxy_bench GATEWAY_SCRIPT [SECONDS 0-60]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // Sockets first, then the service child, then threads (fork before any thread).
  Sink sink;
  sink.fd = bound_socket(SOCK_STREAM, sink.port);
  ::listen(sink.fd, 256);
  uint16_t udp_port = 0;
  int udp_fd = bound_socket(SOCK_DGRAM, udp_port);
  uint16_t account_port = 0;
  int account_fd = bound_socket(SOCK_STREAM, account_port);
  ::listen(account_fd, 64);

  Child gateway = start_program({"/usr/bin/python3", argv[1]}, true);
  std::string first;
  char c;
  while (::read(gateway.stdout_fd(), &c, 1) == 1 && c != '\n') first += c;
  Json ports = Json::parse(first, nullptr, false);
  if (!ports.is_object()) {
    std::fprintf(stderr, "the relay gateway did not start (python3-websockets installed?): %s\n", first.c_str());
    return 1;
  }
  std::string gateway_origin = "http://127.0.0.1:" + std::to_string(ports["gateway"].get<int>()) + "/";
  std::string plan = R"({"gateway":")" + gateway_origin + R"(","connection":"bench"})";
  std::string origin = "http://127.0.0.1:" + std::to_string(account_port) + "/";

  // The service's data directory is made here: the service child is killed, so
  // this process removes the directory after it.
  char dir_template[] = "/tmp/proxy-bench-XXXXXX";
  if (!::mkdtemp(dir_template)) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string service_dir = dir_template;
  pid_t service = ::fork();
  if (service == 0) {
    ::close(sink.fd);
    ::close(udp_fd);
    ::close(account_fd);
    run_service(service_dir, origin, sink.port, udp_port);
  }
  auto stop_service = [&] {
    ::kill(service, SIGKILL);
    ::waitpid(service, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(service_dir, ignored);
  };
  std::thread(&Sink::run, &sink).detach();
  std::thread(udp_echo, udp_fd).detach();
  std::thread(account_service, account_fd, plan).detach();

  Control control;
  control.fd = connect_tcp(static_cast<uint16_t>(ports["control"].get<int>()));
  uint16_t relay_tcp = 0, relay_udp = 0;
  for (int i = 0; i < 2; ++i) {
    Json l = control.call({{"cmd", "wait_listen"}, {"timeout", 15}});
    if (l["listen"].is_null()) {
      std::fprintf(stderr, "the service's listen sessions did not reach the gateway\n");
      stop_service();
      return 1;
    }
    (l["protocol"] == "udp" ? relay_udp : relay_tcp) = static_cast<uint16_t>(l["port"].get<int>());
    // As a real gateway does, so the listen socket never meets its 25 s silence limit.
    control.call({{"cmd", "auto_ping"}, {"listen", l["listen"]}, {"interval", 10}});
  }

  uint16_t socat_tcp = pick_port(), socat_udp = pick_port();
  Child socat_t = start_program({"socat", "TCP4-LISTEN:" + std::to_string(socat_tcp) +
                                               ",bind=127.0.0.1,fork,reuseaddr",
                                 "TCP4:127.0.0.1:" + std::to_string(sink.port)}, false);
  Child socat_u = start_program({"socat", "UDP4-LISTEN:" + std::to_string(socat_udp) +
                                               ",bind=127.0.0.1,fork,reuseaddr",
                                 "UDP4:127.0.0.1:" + std::to_string(udp_port)}, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  struct Route {
    const char* name;
    uint16_t tcp, udp;
    pid_t pid;           // whose CPU counts (0: none)
    bool children;       // with its reaped children (socat forks per connection)
  };
  std::vector<Route> routes = {
      {"loopback", sink.port, udp_port, 0, false},
      {"socat", socat_tcp, socat_udp, socat_t.pid(), true},
      {"relay proxy", relay_tcp, relay_udp, service, false},
  };
  std::vector<Figures> figures;
  for (const Route& r : routes) {
    Figures f;
    double cpu0 = r.pid ? cpu_seconds(r.pid, r.children) : 0;
    double gw0 = cpu_seconds(gateway.pid(), false);
    auto bulk_start = Clock::now();
    auto [b1, bytes1] = bulk(r.tcp, 1, seconds, sink);
    auto [b16, bytes16] = bulk(r.tcp, 16, seconds, sink);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // socat reaps its children
    double wall = std::chrono::duration<double>(Clock::now() - bulk_start).count();
    double gib = static_cast<double>(bytes1 + bytes16) / (1ull << 30);
    double cpu = r.pid ? cpu_seconds(r.pid, r.children) - cpu0 : 0;
    double gw = cpu_seconds(gateway.pid(), false) - gw0;
    f.cpu_per_gib = cpu / gib;
    f.busy = cpu / wall;
    if (r.pid == service) {
      f.gateway_cpu_per_gib = gw / gib;
      f.gateway_busy = gw / wall;
    }
    f.bulk1 = b1;
    f.bulk16 = b16;
    f.udp = round_trips(r.udp, seconds);
    figures.push_back(f);
  }

  std::printf("relay proxy benchmark: %.1f s per measurement, all on 127.0.0.1\n\n", seconds);
  std::printf("%-28s%14s%14s%14s\n", "", "loopback", "socat", "relay proxy");
  std::printf("%-28s", "TCP bulk, 1 conn (MiB/s)");
  for (auto& f : figures) std::printf("%14.1f", f.bulk1);
  std::printf("\n%-28s", "TCP bulk, 16 conns (MiB/s)");
  for (auto& f : figures) std::printf("%14.1f", f.bulk16);
  std::printf("\n%-28s", "UDP 64 B round trips/s");
  for (auto& f : figures) std::printf("%14.0f", f.udp);
  std::printf("\n%-28s%14s%14.2f%14.2f\n", "CPU s per GiB (forwarder)", "-", figures[1].cpu_per_gib,
              figures[2].cpu_per_gib);
  std::printf("%-28s%14s%14s%14.2f\n", "CPU s per GiB (gateway)", "-", "-",
              figures[2].gateway_cpu_per_gib);
  std::printf("%-28s%14s%14.2f%14.2f\n", "cores busy (forwarder)", "-", figures[1].busy,
              figures[2].busy);
  std::printf("%-28s%14s%14s%14.2f\n", "cores busy (gateway)", "-", "-", figures[2].gateway_busy);
  std::printf("\nservice CPU per GiB / socat's: %.2fx (target <= 2x)\n",
              figures[2].cpu_per_gib / figures[1].cpu_per_gib);

  stop_service();
  ::kill(-socat_t.pid(), SIGTERM);
  ::kill(-socat_u.pid(), SIGTERM);
  gateway.close_stdin();
  return 0;
}
