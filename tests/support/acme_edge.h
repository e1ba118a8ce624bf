// The real-ACME edge tier (recipe: Debian's pebble as the certificate authority and
// Debian's Caddy 2.6.2): a running pebble on 127.0.0.1:14000 inside the test's own
// namespace, and the tls/caddy wrapper that lets Caddy 2.6.2 run the edge
// configuration. The wrapper drops what 2.6.2 lacks (the proxy_protocol listener
// wrapper, the issuer's profile), points the issuer at pebble, moves Caddy to
// 127.0.0.1:18744 and listens on 127.0.0.1:18743 itself: it records and strips the
// PROXY line of each connection and forwards the rest to Caddy from the client's
// own address (when it is one of this namespace's), so Caddy's source allow-list
// sees the real client. Caddy dies with the wrapper, and never installs a root of
// its own local authority into the machine's trust store.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "support/service_fixture.h"

namespace cv::test {

inline constexpr const char* kPebbleDirectory = "https://127.0.0.1:14000/dir";

class Pebble {
 public:
  // Starts pebble (certificates and configuration in a TempDir) and waits until it
  // serves; records a test failure and returns nullptr when it cannot.
  static std::unique_ptr<Pebble> start();
  ~Pebble();
  // The PEM root that pebble's certificates chain to.
  const std::string& root_file() const { return root_; }
  // pebble's own listener root and its issuing root together: what Caddy (to reach
  // pebble) and the monitor's probe (to trust the edge) need as SSL_CERT_FILE.
  const std::string& bundle_file() const { return bundle_; }

 private:
  Pebble() = default;
  TempDir dir_;
  Child child_;
  std::string root_, bundle_;
};

// Writes the wrapper as <data>/tls/caddy with its settings (pebble's directory).
void install_acme_edge_wrapper(const std::string& data_dir);
// The pids the wrapper recorded: its own, its parent (the HTTPS worker) and Caddy's.
struct AcmeEdgePids {
  pid_t wrapper = -1, worker = -1, caddy = -1;
};
AcmeEdgePids acme_edge_pids(const std::string& data_dir);
// The PROXY lines the wrapper received, in order.
std::vector<std::string> acme_edge_proxy_lines(const std::string& data_dir);
// Caddy's output and its log file, for a failure message.
std::string acme_edge_caddy_log(const std::string& data_dir);

}  // namespace cv::test
