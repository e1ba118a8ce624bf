// Two private network namespaces joined the way the port transport meets the guest:
// the "host" namespace (the calling process after enter_private_host_network) where
// the service's transport listens on 127.0.0.1:<port>, and a "guest" namespace
// where the real bridge program listens on 127.0.0.1:18745 and reaches the guest's
// own 127.0.0.1:<port>. A small forwarder on the host's 127.0.0.1:18745 carries each
// connection (with half-close) to the guest's, as the nested engine's published
// port does in a real VM. Needs root. Uses no gtest, so benchmarks can share it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"

namespace cv::test {

// Moves the calling process (every thread created afterwards) into a fresh network
// namespace with loopback up. Returns "" or the failure.
std::string enter_private_host_network();

// Moves the calling thread into the network namespace of `fd`.
bool enter_network_namespace(int fd);

// A new network namespace with loopback up, alive while the object lives.
class GuestNamespace {
 public:
  GuestNamespace();
  ~GuestNamespace();
  bool ok() const { return fd_ >= 0; }
  // A socket of `type` (SOCK_STREAM / SOCK_DGRAM) created inside the namespace, -1
  // on failure. Close-on-exec.
  int socket(int type) const;
  // Runs `fn` on a thread that has entered the namespace (children it spawns start
  // inside it).
  template <class F>
  auto run_inside(F fn) const -> decltype(fn());

 private:
  int fd_ = -1;
};

// A guest-side server on 127.0.0.1:<port> inside a namespace, running on its own
// threads until destroyed.
class GuestServer {
 public:
  enum class Kind {
    kTcpEcho,       // echoes each connection, half-closes after the client does
    kTcpGreetSink,  // writes "greeting", half-closes, then counts what arrives and
                    // writes nothing more; the count is kept in received()
    kUdpEcho,       // answers every datagram with "<sender port>:" + the datagram,
                    // except "send-empty", answered with an empty datagram
    kTcpSink,       // reads and discards (benchmarks)
    kUdpSink,       // receives and counts datagrams (benchmarks)
  };
  GuestServer(const GuestNamespace& ns, Kind kind, uint16_t port);
  ~GuestServer();
  bool ok() const { return fd_ >= 0; }
  uint64_t received() const { return received_.load(); }

 private:
  void serve_tcp();
  void serve_udp();
  Kind kind_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Carries connections from the host's 127.0.0.1:<from> to the guest's
// 127.0.0.1:<to>, one thread pair per connection, with half-close.
class NamespaceForwarder {
 public:
  NamespaceForwarder(const GuestNamespace& ns, uint16_t from, uint16_t to);
  ~NamespaceForwarder();
  bool ok() const { return fd_ >= 0; }

 private:
  const GuestNamespace& ns_;
  uint16_t to_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The real bridge program (python3 agent/udp_bridge.py) inside the guest namespace,
// with bridge.key in a private credentials directory. Stopped when destroyed.
class BridgeProcess {
 public:
  struct Options {
    std::string key;             // written to bridge.key with a line feed; "" writes no file
    bool credentials_dir = true;  // false: no CREDENTIALS_DIRECTORY at all
    std::string bind;            // CORVANTIS_BRIDGE_BIND, "" leaves it unset
  };
  BridgeProcess(const GuestNamespace& ns, Options options);
  ~BridgeProcess();
  // Waits until the bridge accepts on the guest's 127.0.0.1:18745 (at most ~10 s).
  bool wait_ready(const GuestNamespace& ns);
  // Whether the process is still running (false once it has exited).
  bool running();
  int exit_status();

 private:
  std::string dir_;
  Child child_;
};

// Helpers for blocking client sockets with a receive time limit.
int connect_loopback(uint16_t port, int timeout_ms = 10'000);  // -1 on failure
bool send_all(int fd, const std::string& data);
// Reads until end of stream; returns what arrived. `eof` tells whether it ended.
std::string read_to_end(int fd, bool* eof = nullptr);
// One datagram client bound to 127.0.0.1:0.
int udp_client(int timeout_ms = 10'000);
bool udp_send_to(int fd, uint16_t port, const std::string& data);
// The next datagram, or nullopt-like {false, ""} on time-out.
std::pair<bool, std::string> udp_recv(int fd);
// True when the peer closed or reset the connection within `timeout_ms`.
bool closed_within(int fd, int timeout_ms);
// The calling process's resident memory in bytes (0 when it cannot be read).
uint64_t resident_bytes();

template <class F>
auto GuestNamespace::run_inside(F fn) const -> decltype(fn()) {
  decltype(fn()) result{};
  std::thread t([&] {
    if (enter_network_namespace(fd_)) result = fn();
  });
  t.join();
  return result;
}

}  // namespace cv::test
