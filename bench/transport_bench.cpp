// Port transport benchmark: bulk TCP throughput and UDP round trips per second
// through the service's transport and the real bridge program, against a chain of two
// socat forwarders of the same shape and against raw loopback. Everything runs in
// private network namespaces (the host side in this process's, the guest side in a
// second one) joined on 127.0.0.1:18745 as in the transport's tests. Last, the
// process's resident memory before and with 256 connections held open through the
// transport. Needs root.
//
//   transport_bench [MEGABYTES] [ROUND_TRIPS]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <filesystem>

#include "app_state.h"
#include "common/agent_contract.h"
#include "store/database.h"
#include "store/settings.h"
#include "transport/bridge_protocol.h"
#include "transport/port_transport.h"

namespace {
std::string bench_source_dir() {
  std::string file = __FILE__;
  return file.substr(0, file.rfind("/bench/"));
}
}  // namespace
#define CORVANTIS_SOURCE_DIR bench_source_dir()
#include "tests/support/bridge_network.cpp"

using namespace cv;
using namespace cv::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kAgentKey(64, 'a');
constexpr uint16_t kTcpPort = 32100;
constexpr uint16_t kUdpPort = 32101;
constexpr uint16_t kEchoPort = 32102;
constexpr int kHeldConnections = 256;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Sends `bytes` to `port` (a client socket made by `make_socket`) and waits until
// the sink has counted them all. MB/s.
template <class MakeSocket>
double bulk(MakeSocket make_socket, GuestServer& sink, uint64_t bytes) {
  uint64_t before = sink.received();
  int fd = make_socket();
  if (fd < 0) return 0;
  std::string chunk(256 * 1024, 'x');
  auto start = Clock::now();
  uint64_t sent = 0;
  while (sent < bytes) {
    ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  while (sink.received() - before < sent && seconds_since(start) < 120) ::usleep(200);
  double t = seconds_since(start);
  ::close(fd);
  return static_cast<double>(sent) / 1e6 / t;
}

// Round trips of a 64-byte datagram with one in flight. Per second.
template <class MakeSocket>
double round_trips(MakeSocket make_socket, int count) {
  int fd = make_socket();
  if (fd < 0) return 0;
  std::string payload(64, 'd');
  // Warm up: the first datagram sets up the flow.
  for (int i = 0; i < 5; ++i) {
    send_all(fd, payload);
    udp_recv(fd);
  }
  auto start = Clock::now();
  int done = 0;
  for (; done < count; ++done) {
    if (!send_all(fd, payload)) break;
    if (!udp_recv(fd).first) break;
  }
  double t = seconds_since(start);
  ::close(fd);
  return done / t;
}

int tcp_client_in(const GuestNamespace* ns, uint16_t port) {
  int fd = ns ? ns->socket(SOCK_STREAM) : ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

int udp_client_in(const GuestNamespace* ns, uint16_t port) {
  int fd = ns ? ns->socket(SOCK_DGRAM) : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

struct Figures {
  double tcp = 0, udp = 0;
};

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// This process's resident memory with `count` connections open through the
// transport, each having carried one byte both ways: {before, with them}.
std::pair<uint64_t, uint64_t> memory_with_connections(int count) {
  uint64_t before = resident_bytes();
  std::vector<int> open;
  for (int i = 0; i < count; ++i) {
    int fd = tcp_client_in(nullptr, kEchoPort);
    char c = 0;
    if (fd < 0 || !send_all(fd, "x") || ::read(fd, &c, 1) != 1) {
      if (fd >= 0) ::close(fd);
      break;
    }
    open.push_back(fd);
  }
  uint64_t with = resident_bytes();
  if (static_cast<int>(open.size()) != count)
    std::fprintf(stderr, "only %zu of %d connections were carried\n", open.size(), count);
  for (int fd : open) ::close(fd);
  return {before, with};
}

Child start(const GuestNamespace* ns, std::vector<std::string> argv) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.in = StdioSpec::null();
  o.err = StdioSpec::null();
  Child child;
  auto run = [&] {
    auto c = spawn(o);
    if (c) child = std::move(*c);
    return true;
  };
  if (ns) ns->run_inside(run);
  else run();
  return child;
}

void stop(Child& c) {
  if (c.pid() > 0 && !c.exited()) {
    c.kill(SIGTERM);
    (void)c.wait_blocking();
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t megabytes = argc > 1 ? std::stoull(argv[1]) : 2000;
  int trips = argc > 2 ? std::stoi(argv[2]) : 20000;
  std::string failure = enter_private_host_network();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  uint64_t bytes = megabytes * 1'000'000;

  GuestNamespace ns;
  GuestServer sink(ns, GuestServer::Kind::kTcpSink, kTcpPort);
  GuestServer echo(ns, GuestServer::Kind::kUdpEcho, kUdpPort);
  GuestServer stream_echo(ns, GuestServer::Kind::kTcpEcho, kEchoPort);
  if (!ns.ok() || !sink.ok() || !echo.ok() || !stream_echo.ok()) {
    std::fprintf(stderr, "cannot set up the guest namespace\n");
    return 1;
  }
  NamespaceForwarder forwarder(ns, kBridgePort, kBridgePort);

  Figures raw, socat, ours;
  std::pair<uint64_t, uint64_t> memory{0, 0};
  raw.tcp = bulk([&] { return tcp_client_in(&ns, kTcpPort); }, sink, bytes);
  raw.udp = round_trips([&] { return udp_client_in(&ns, kUdpPort); }, trips);

  {
    // The same shape with socat: host port -> 18745 -> guest port, once for TCP
    // and once for UDP (datagrams carried over the TCP hop without framing).
    std::string from = "127.0.0.1:" + std::to_string(kBridgePort);
    auto host_tcp = start(nullptr, {"socat", "TCP4-LISTEN:" + std::to_string(kTcpPort) +
                                                 ",bind=127.0.0.1,reuseaddr,fork",
                                    "TCP4:" + from});
    auto guest_tcp = start(&ns, {"socat", "TCP4-LISTEN:" + std::to_string(kBridgePort) +
                                              ",bind=127.0.0.1,reuseaddr,fork",
                                 "TCP4:127.0.0.1:" + std::to_string(kTcpPort)});
    ::usleep(300'000);
    socat.tcp = bulk([&] { return tcp_client_in(nullptr, kTcpPort); }, sink, bytes);
    stop(host_tcp);
    stop(guest_tcp);
    auto host_udp = start(nullptr, {"socat", "UDP4-LISTEN:" + std::to_string(kUdpPort) +
                                                 ",bind=127.0.0.1,reuseaddr",
                                    "TCP4:" + from + ",nodelay"});
    auto guest_udp = start(&ns, {"socat", "TCP4-LISTEN:" + std::to_string(kBridgePort) +
                                              ",bind=127.0.0.1,reuseaddr,nodelay",
                                 "UDP4:127.0.0.1:" + std::to_string(kUdpPort)});
    ::usleep(300'000);
    socat.udp = round_trips([&] { return udp_client_in(nullptr, kUdpPort); }, trips);
    stop(host_udp);
    stop(guest_udp);
  }

  {
    BridgeProcess bridge(ns, {bridge_key(kAgentKey), true, ""});
    if (!bridge.wait_ready(ns)) {
      std::fprintf(stderr, "the bridge did not start\n");
      return 1;
    }
    Runtime rt(2, 4);
    char tmpl[] = "/tmp/cv-transport-bench-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    AppState state = make_app_state(rt.executor());
    state.setup().data_dir = dir;
    state.setup().agent_key = kAgentKey;
    if (!init_database(dir)) return 1;
    {
      auto db = open_database(dir);
      (void)db->exec(
          "INSERT INTO users(id,name,hash,role) VALUES('u','o','x','owner');"
          "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
          "VALUES('p','u','p','s',x'00','/',1,1,'running');"
          "INSERT INTO ports VALUES(" + std::to_string(kTcpPort) + ",'p',80,'tcp',0);"
          "INSERT INTO ports VALUES(" + std::to_string(kUdpPort) + ",'p',81,'udp',0);"
          "INSERT INTO ports VALUES(" + std::to_string(kEchoPort) + ",'p',82,'tcp',0);");
      (void)put_setting(*db, "portTransport", "all");
    }
    // socat's forked children may hold the ports for a moment after it stopped.
    Status synced;
    for (int i = 0; i < 50; ++i) {
      auto fut = asio::co_spawn(rt.executor(), sync_port_transport(state), asio::use_future);
      synced = fut.get();
      if (synced) break;
      ::usleep(100'000);
    }
    if (!synced) {
      std::fprintf(stderr, "sync failed: %s\n", synced.error().message().c_str());
      return 1;
    }
    ours.tcp = bulk([&] { return tcp_client_in(nullptr, kTcpPort); }, sink, bytes);
    // Before the datagram flow, which keeps one of the bridge's connections for its
    // idle time.
    memory = memory_with_connections(kHeldConnections);
    ours.udp = round_trips([&] { return udp_client_in(nullptr, kUdpPort); }, trips);
    state.port_transports->entries.clear();
    std::filesystem::remove_all(dir);
  }

  std::printf("TCP bulk (MB/s):       raw %.0f  socat chain %.0f  transport+bridge %.0f  (%.2fx socat)\n",
              raw.tcp, socat.tcp, ours.tcp, ours.tcp / socat.tcp);
  std::printf("UDP round trips (1/s): raw %.0f  socat chain %.0f  transport+bridge %.0f  (%.2fx socat)\n",
              raw.udp, socat.udp, ours.udp, ours.udp / socat.udp);
  // The guest stand-ins (echo server and forwarder threads) live in this process too.
  std::printf("RSS (MiB):             before %d connections %.1f  with them %.1f  (+%.1f, stand-ins included)\n",
              kHeldConnections, mib(memory.first), mib(memory.second),
              mib(memory.second) - mib(memory.first));
  return 0;
}
