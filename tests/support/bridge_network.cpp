/*
 * Builds a two-namespace network for transport tests out of blocking sockets and threads. It rests
 * on one kernel rule: a socket stays in the namespace where it was created, whichever thread uses
 * it later. Short-lived threads therefore enter the guest namespace to create sockets or spawn the
 * bridge, while the caller stays where it is. The servers and the forwarder end through a stop
 * flag and a shutdown of the listening socket, and they join their accepting thread before closing
 * that descriptor.
 */
#include "tests/support/bridge_network.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace cv::test {

namespace {

bool loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void set_timeout(int fd, int timeout_ms) {
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Zero would
  // mean no limit at all.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Takes over the descriptor: on failure it is closed here and the caller gets -1, so nobody else
// has to close it. Datagram sockets are bound but not put into listening mode.
int listen_on(int fd, uint16_t port, int type) {
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 1024) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_bytes(int fd, const char* data, size_t size) {
  size_t at = 0;
  while (at < size) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Per-connection buffers of the stand-ins: left unfilled, so hundreds of idle
// connections cost little memory and the transport's own use stays measurable.
constexpr size_t kStandInBuffer = 256 * 1024;

// Copies until `from` ends, then half-closes `to`.
void pump(int from, int to) {
  auto buf = std::make_unique_for_overwrite<char[]>(kStandInBuffer);
  for (;;) {
    ssize_t n = ::read(from, buf.get(), kStandInBuffer);
    // End of stream, an error and a time-out all end the copy, and the half-close below follows in
    // each case.
    if (n <= 0) break;
    if (!send_bytes(to, buf.get(), static_cast<size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

bool enter_network_namespace(int fd) { return ::setns(fd, CLONE_NEWNET) == 0; }

// Call this before starting other threads: unshare moves only the calling thread, and threads that
// already run stay in the old namespace.
std::string enter_private_host_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno) + " (needs root)";
  if (!loopback_up()) return "cannot bring loopback up";
  return "";
}

GuestNamespace::GuestNamespace() {
  // The unshare happens on a throwaway thread so that the caller keeps its own namespace. The open
  // descriptor keeps the new one alive after the thread has ended; on failure fd_ stays -1 and
  // ok() is false.
  std::thread t([this] {
    if (::unshare(CLONE_NEWNET) != 0 || !loopback_up()) return;
    // /proc/self would name the main thread's namespace, not the one this thread has just made.
    fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  });
  t.join();
}

GuestNamespace::~GuestNamespace() {
  if (fd_ >= 0) ::close(fd_);
}

int GuestNamespace::socket(int type) const {
  int out = -1;
  std::thread t([&] {
    if (enter_network_namespace(fd_)) out = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  });
  t.join();
  return out;
}

GuestServer::GuestServer(const GuestNamespace& ns, Kind kind, uint16_t port) : kind_(kind) {
  bool udp = kind == Kind::kUdpEcho || kind == Kind::kUdpSink;
  int type = udp ? SOCK_DGRAM : SOCK_STREAM;
  int fd = ns.socket(type);
  if (fd < 0) return;
  fd_ = listen_on(fd, port, type);
  if (fd_ < 0) return;
  // The thread starts last because its loop reads fd_. The socket is already bound by then, so
  // clients can connect as soon as the constructor returns.
  thread_ = udp ? std::thread([this] { serve_udp(); }) : std::thread([this] { serve_tcp(); });
}

GuestServer::~GuestServer() {
  // The order matters. The flag is set before the shutdown wakes the loop, the accepting thread is
  // joined before workers_ is walked because it is the one that appends to it, and the descriptor
  // is closed when no thread can use it any more.
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  if (fd_ >= 0) ::close(fd_);
}

void GuestServer::serve_tcp() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms limit makes the loop look at stop_ regularly even when no client comes.
    if (::poll(&p, 1, 100) < 0 || stop_) return;
    if (!(p.revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    workers_.emplace_back([this, c] {
      // A connection silent for 20 s fails its read and ends the worker, so the destructor's join
      // cannot hang on an idle client.
      set_timeout(c, 20'000);
      auto buf = std::make_unique_for_overwrite<char[]>(kStandInBuffer);
      if (kind_ == Kind::kTcpGreetSink) {
        send_all(c, "greeting");
        ::shutdown(c, SHUT_WR);
      }
      for (;;) {
        ssize_t n = ::read(c, buf.get(), kStandInBuffer);
        if (n <= 0) break;
        received_ += static_cast<uint64_t>(n);
        if (kind_ == Kind::kTcpEcho && !send_bytes(c, buf.get(), static_cast<size_t>(n)))
          break;
      }
      if (kind_ == Kind::kTcpEcho) ::shutdown(c, SHUT_WR);
      // Stay until the peer has gone, so the test sees our half-close alone.
      ::close(c);
    });
  }
}

void GuestServer::serve_udp() {
  // Larger than the biggest IPv4 UDP payload of 65507 bytes, so no datagram is cut.
  std::vector<char> buf(65536);
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 || stop_) return;
    if (!(p.revents & POLLIN)) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // poll can report a datagram that the kernel then drops, for example for a bad checksum.
    // Without MSG_DONTWAIT the thread would block here and miss stop_.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    // Counts datagrams, whereas the TCP side adds up bytes. An empty datagram (n is 0) counts too.
    received_ += 1;
    if (kind_ == Kind::kUdpSink) continue;
    if (std::string_view(buf.data(), static_cast<size_t>(n)) == "send-empty") {
      ::sendto(fd_, "", 0, 0, reinterpret_cast<sockaddr*>(&from), len);
      continue;
    }
    // A datagram "hi" sent from port 40000 is answered with "40000:hi", which shows the test the
    // source port that the guest saw.
    std::string reply = std::to_string(ntohs(from.sin_port)) + ":" +
                        std::string(buf.data(), static_cast<size_t>(n));
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

NamespaceForwarder::NamespaceForwarder(const GuestNamespace& ns, uint16_t from, uint16_t to)
    : ns_(ns), to_(to) {
  // The listener belongs to the namespace of the constructing thread, so that thread must already
  // be in the host network. The GuestNamespace is kept by reference and must outlive this object.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  fd_ = listen_on(fd, from, SOCK_STREAM);
  if (fd_ < 0) return;
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      int g = ns_.socket(SOCK_STREAM);
      sockaddr_in addr = loopback(to_);
      // When the guest side refuses, the accepted client is closed: it sees a connection that
      // opens and then ends.
      if (g < 0 || ::connect(g, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (g >= 0) ::close(g);
        ::close(c);
        continue;
      }
      // Small writes pass at once, as through the engine's port publishing.
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(g, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each pair of pumps owns the two descriptors; the last one out closes them.
      auto left = std::make_shared<std::atomic<int>>(2);
      // The counter is shared because both pumps outlive this turn of the loop. It goes from 2 to
      // 1 when one direction ends, which leaves the other running, and to 0 when the second ends.
      auto finish = [c, g, left] {
        if (--*left == 0) {
          ::close(c);
          ::close(g);
        }
      };
      // The pumps use only captured descriptors and the counter, never this object, so they may
      // run on after the forwarder is gone.
      std::thread([c, g, finish] { pump(c, g); finish(); }).detach();
      std::thread([c, g, finish] { pump(g, c); finish(); }).detach();
    }
  });
}

NamespaceForwarder::~NamespaceForwarder() {
  // accept4 blocks without a time limit, so the shutdown is what wakes it. The flag must be set
  // first, or the loop would take the error for a passing one and go on.
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

BridgeProcess::BridgeProcess(const GuestNamespace& ns, Options options) {
  char tmpl[] = "/tmp/cv-bridge-XXXXXX";
  if (::mkdtemp(tmpl)) dir_ = tmpl;
  if (!options.key.empty()) {
    std::ofstream(dir_ + "/bridge.key") << options.key << "\n";
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string var(*e);
    // Inherited values are dropped so that the options alone decide whether the bridge sees these
    // variables.
    if (var.rfind("CREDENTIALS_DIRECTORY=", 0) == 0 || var.rfind("CORVANTIS_BRIDGE_BIND=", 0) == 0)
      continue;
    env.push_back(var);
  }
  if (options.credentials_dir) env.push_back("CREDENTIALS_DIRECTORY=" + dir_);
  if (!options.bind.empty()) env.push_back("CORVANTIS_BRIDGE_BIND=" + options.bind);
  SpawnOptions spawn_options;
  spawn_options.argv = {"python3", std::string(CORVANTIS_SOURCE_DIR) + "/agent/udp_bridge.py"};
  spawn_options.env = env;
  spawn_options.in = StdioSpec::null();
  // A child starts in the namespace of the thread that spawns it, so the spawn has to run inside
  // the guest.
  bool spawned = ns.run_inside([&] {
    auto child = spawn(spawn_options);
    if (!child) return false;
    child_ = std::move(*child);
    return true;
  });
  (void)spawned;
}

BridgeProcess::~BridgeProcess() {
  if (child_.pid() > 0 && !child_.exited()) {
    child_.kill(SIGTERM);
    (void)child_.wait_blocking();
  }
  // The directory goes only after the process has ended, so the key file stays in place for as
  // long as the bridge runs.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

bool BridgeProcess::wait_ready(const GuestNamespace& ns) {
  for (int i = 0; i < 200; ++i) {
    // Each try needs a fresh socket, since one whose connect failed is not reliably reusable. It
    // is made in the guest, so it tests the bridge itself and not the forwarder.
    int fd = ns.socket(SOCK_STREAM);
    sockaddr_in addr = loopback(18745);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    if (!running()) return false;
    ::usleep(50'000);
  }
  return false;
}

bool BridgeProcess::running() {
  if (child_.pid() <= 0 || child_.exited()) return false;
  return !child_.exits_within(std::chrono::milliseconds(0));
}

int BridgeProcess::exit_status() {
  auto status = child_.wait_blocking();
  return status ? *status : -1;
}

int connect_loopback(uint16_t port, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect because on Linux the send time limit also bounds the connection attempt.
  set_timeout(fd, timeout_ms);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& data) { return send_bytes(fd, data.data(), data.size()); }

std::string read_to_end(int fd, bool* eof) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) {
      if (eof) *eof = true;
      return out;
    }
    // A time-out or a reset ends up here; the data received before it is still returned.
    if (n < 0) {
      if (eof) *eof = false;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

int udp_client(int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  set_timeout(fd, timeout_ms);
  sockaddr_in addr = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

bool udp_send_to(int fd, uint16_t port, const std::string& data) {
  sockaddr_in addr = loopback(port);
  return ::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                  sizeof addr) == static_cast<ssize_t>(data.size());
}

std::pair<bool, std::string> udp_recv(int fd) {
  std::vector<char> buf(65536);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  // Only a negative count is a failure. An empty datagram gives {true, ""}, which keeps it apart
  // from a time-out.
  if (n < 0) return {false, ""};
  return {true, std::string(buf.data(), static_cast<size_t>(n))};
}

bool closed_within(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // Readable with nothing to read means the peer has gone. Pending data counts as still open and
  // loses one byte here, so read what is expected before calling this.
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n <= 0;
}

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  // The first two fields are total and resident size in pages; 1000 resident pages of 4096 bytes
  // give 4096000.
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace cv::test
