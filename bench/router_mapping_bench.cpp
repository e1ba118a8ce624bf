// Router mapping benchmark tool: time to a usable mapping, from the request to the
// first connection from the internet that reaches the LAN listener, against the
// namespace router that bench/router_mapping_bench.sh sets up. Runs inside the LAN
// namespace PREFIX-lan and reaches the internet from PREFIX-inet.
//
//   router_mapping_bench PREFIX MODE ROUNDS FIRST_PORT
//   MODE: upnp      our acquisition with a UPnP gateway present
//         fallback  our acquisition with no UPnP gateway (3 s discovery, then PCP)
//         pcp       our PCP lease alone; natpmp: our NAT-PMP lease alone
//         upnpc     `upnpc -a`; natpmpc: `natpmpc -a` (the command-line clients)
// Prints one line per round (milliseconds) and the median.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "router/mapping.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace ip = boost::asio::ip;

std::string g_prefix;

bool enter(const std::string& side) {
  std::string path = "/run/netns/" + g_prefix + "-" + side;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

sockaddr_in v4(const char* address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

// One connect attempt from the internet host to the router's WAN address.
bool reached(uint16_t port) {
  bool ok = false;
  std::thread t([&] {
    if (!enter("inet")) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa = v4("11.22.33.1", port);
    ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
  });
  t.join();
  return ok;
}

int listen_on(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = v4("192.168.77.2", port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// Runs `task` on the runtime's workers and hands back its result.
template <class T>
T wait(cv::Runtime& rt, cv::Task<T> task) {
  auto wrapped = [](cv::Task<T> t) -> cv::Task<std::optional<T>> { co_return co_await std::move(t); };
  auto done = cv::asio::co_spawn(rt.executor(), wrapped(std::move(task)), cv::asio::use_future);
  return std::move(*done.get());
}

int run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: router_mapping_bench PREFIX MODE ROUNDS FIRST_PORT\n");
    return 2;
  }
  g_prefix = argv[1];
  std::string mode = argv[2];
  int rounds = std::atoi(argv[3]);
  int first = std::atoi(argv[4]);
  if (!enter("lan")) {
    std::fprintf(stderr, "cannot enter %s-lan\n", g_prefix.c_str());
    return 1;
  }
  cv::Runtime rt;
  if (mode == "natpmp") cv::mutable_router_seams().natpmp_only = true;
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    uint16_t port = static_cast<uint16_t>(first + i);
    int listener = listen_on(port);
    std::shared_ptr<cv::RouterMapping> mapping;
    std::shared_ptr<cv::PcpNatPmpClient> lease;
    std::string p = std::to_string(port);
    auto start = Clock::now();
    bool ok = true;
    if (mode == "upnp" || mode == "fallback") {
      cv::RouterMappingRequest r{{ip::make_address("192.168.77.2"), port}, port, "tcp",
                                 "Corvantis-bench-" + p, false};
      auto got = wait(rt, cv::acquire_router_mapping(r));
      ok = got.ok();
      if (ok) mapping = *got;
      else std::fprintf(stderr, "%s\n", got.error().joined().c_str());
    } else if (mode == "pcp" || mode == "natpmp") {
      auto got = wait(rt, cv::acquire_pcp_natpmp_lease({ip::make_address("192.168.77.2"), port},
                                                       "tcp", port, false, cv::router_seams()));
      ok = got.ok();
      if (ok) lease = *got;
      else std::fprintf(stderr, "%s\n", got.error().joined().c_str());
    } else if (mode == "upnpc") {
      ok = run("upnpc -a 192.168.77.2 " + p + " " + p + " TCP 180") == 0;
    } else if (mode == "natpmpc") {
      ok = run("natpmpc -a " + p + " " + p + " tcp 180") == 0;
    } else {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    while (ok && !reached(port)) {
      if (Clock::now() - start > std::chrono::seconds(20)) ok = false;
    }
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!ok) {
      std::fprintf(stderr, "round %d: no usable mapping\n", i);
      return 1;
    }
    times.push_back(ms);
    std::printf("%s round %d: %.1f ms\n", mode.c_str(), i, ms);
    if (mapping)
      (void)wait(rt, cv::release_router_mapping(mapping));
    if (lease)
      (void)wait(rt, cv::release_pcp_natpmp_lease(lease));
    if (mode == "upnpc") run("upnpc -d " + p + " TCP");
    if (mode == "natpmpc") run("natpmpc -a " + p + " " + p + " tcp 0");
    ::close(listener);
  }
  std::sort(times.begin(), times.end());
  double median = times.size() % 2 ? times[times.size() / 2]
                                   : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("%s median of %zu: %.1f ms\n", mode.c_str(), times.size(), median);
  rt.stop();
  return 0;
}
