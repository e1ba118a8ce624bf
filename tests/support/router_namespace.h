// A real home router for tests: Debian's miniupnpd (UPnP IGD v2 with IPv6 pinholes,
// NAT-PMP and PCP) in a router namespace between a LAN namespace, where the code
// under test runs, and an internet namespace. The namespaces are named after the
// test process, so tests run side by side; nothing leaves them. Needs root, `ip`,
// `nft` and `miniupnpd` (router_namespace.sh does the work).
//
//   cv::test::RouterNamespace router;          // in a gtest Environment, before threads
//   ASSERT_TRUE(router.create()) ...;
//   router.enter_lan();                        // this process (threads made later) in the LAN
//   int fd = router.socket_in_internet(AF_INET, SOCK_STREAM);  // a client on the internet
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace cv::test {

inline constexpr const char* kLanHost = "192.168.77.2";
inline constexpr const char* kLanSecondHost = "192.168.77.3";
inline constexpr const char* kLanHostV6 = "2001:db8:77::2";
inline constexpr const char* kRouterLan = "192.168.77.1";
inline constexpr const char* kRouterWan = "11.22.33.1";
inline constexpr const char* kInternetHost = "11.22.33.2";

struct RouterConfig {
  bool upnp = true;
  bool natpmp = true;  // NAT-PMP and PCP
  bool low_ports = false;  // external ports below 1024 (a dashboard's 443) may be mapped too
  // The PCP/NAT-PMP lifetimes the router grants are clamped to this range, in seconds.
  unsigned min_lifetime = 120;
  unsigned max_lifetime = 86400;
};

class RouterNamespace {
 public:
  RouterNamespace();
  ~RouterNamespace();  // the daemon stopped, the namespaces removed
  RouterNamespace(const RouterNamespace&) = delete;
  RouterNamespace& operator=(const RouterNamespace&) = delete;

  // The three namespaces with their links, and the router started.
  Status create(RouterConfig config = {});
  // Moves the calling thread (and the threads it makes afterwards) into the LAN.
  Status enter_lan();
  // Stops the router (its mappings and leases gone); start() brings it back empty.
  Status stop();
  Status start(RouterConfig config = {});
  // Replaces the router's WAN IPv4 address 11.22.33.1/24 with `cidr`, and back.
  Status set_wan_address(const std::string& old_cidr, const std::string& new_cidr);

  // A socket (close-on-exec) made inside the internet namespace, -1 on failure.
  int socket_in_internet(int domain, int type) const;
  // Whether a TCP client on the internet host gets "ping" echoed from address:port
  // (within 3 s).
  bool reaches_from_internet(const std::string& address, uint16_t port) const;
  // Runs `command` through bash inside the namespace `side` ("lan", "rtr", "inet");
  // returns its standard output, or an error with its output on failure.
  Result<std::string> run_in(const std::string& side, const std::string& command) const;
  // The router's IPv4 lease file (one "PROTO:EPORT:IADDR:IPORT:EXPIRY:DESC" a line).
  std::string leases() const;
  std::string log() const;
  const std::string& prefix() const { return prefix_; }

 private:
  Status script(const std::vector<std::string>& args) const;
  std::string prefix_;
  std::string dir_;
  bool created_ = false;
};

// The router for a whole test program: created and entered before any thread
// exists, removed at the end. Register it in the test file:
//
//   [[maybe_unused]] const auto* const kRouter =
//       ::testing::AddGlobalTestEnvironment(new cv::test::RouterTestNetwork);
class RouterTestNetwork : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // The running program's router.
  static RouterNamespace& router();
};

// A TCP listener on `address`:port that echoes the first read of each connection.
class EchoListener {
 public:
  EchoListener(const std::string& address, uint16_t port);
  ~EchoListener();

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace cv::test
