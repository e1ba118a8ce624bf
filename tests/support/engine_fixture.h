// A private container engine for tests: Debian's dockerd started as root on its own
// Unix socket, data root, exec root and pid file under a temporary directory, with
// Debian's docker-registry on 127.0.0.1:<free port> as its registry mirror. The
// registry holds locally built images, so a pull through the Engine API really
// pulls:
//   busybox:stable  busybox-static with a static `nc` that supports `-z -w`
//   nginx:alpine    a stand-in: busybox httpd serving /usr/share/nginx/html on 80
// and the engine additionally holds, locally only (never pulled):
//   corvantis-quota-helper:test  busybox with a fake /usr/sbin/xfs_quota that
//       appends its arguments to /storage/.xfs_quota.log and reports project quota
//       enforcement ON (OFF when /storage/.quota-off exists).
//
// One engine per test program: `EngineFixture::get()` starts it on first use (from
// the test's main thread) and it is stopped, with its temporary directory removed,
// when the program exits. Image root file systems are built once and cached under
// the build directory (test-images/). Parallel test programs do not collide: each
// has its own directories and socket, a default address pool of its own
// (10.<100..199>.0.0/16, claimed by a lock file), no default bridge and no iptables
// rules. Published ports still work on 127.0.0.1 through the engine's userland
// proxy. Starting takes a few seconds.
//
// Directories of engines whose test program was killed are removed by the next
// start (each live engine holds a lock on its directory).
//
// A missing tool (dockerd, docker-registry, busybox-static, musl-gcc) fails the
// start with a message naming it; tests then fail, never skip.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "common/spawn.h"

namespace cv::test {

class EngineFixture {
 public:
  // The engine of this test program, started on first call. Calls after a failed
  // start return the same failure.
  static Result<EngineFixture*> get();

  // The engine's API socket path, and the same as a DOCKER_HOST value.
  const std::string& socket_path() const { return socket_; }
  std::string docker_host() const { return "unix://" + socket_; }
  // The fixture's temporary directory (tests may make their own dirs below it).
  const std::string& root() const { return root_; }
  // The port of the local registry on 127.0.0.1.
  int registry_port() const { return registryPort_; }
  // The local-only image that carries the fake xfs_quota.
  static constexpr const char* kQuotaHelperImage = "corvantis-quota-helper:test";

  // Runs Debian's docker CLI (/usr/bin/docker) against this engine and collects
  // its output; the error says what failed when the exit status is not 0.
  Result<CommandOutput> docker(std::vector<std::string> args, const std::string& input = {}) const;
  // Same, but returns the output whatever the exit status.
  Result<CommandOutput> docker_raw(std::vector<std::string> args,
                                  const std::string& input = {}) const;
  // Removes the images busybox:stable and nginx:alpine from the engine (not from
  // the registry), so the next use pulls them again.
  Status forget_pulled_images() const;

  ~EngineFixture();
  EngineFixture(const EngineFixture&) = delete;
  EngineFixture& operator=(const EngineFixture&) = delete;

 private:
  EngineFixture() = default;
  Status start();
  void stop();

  std::string root_;
  std::string socket_;
  int registryPort_ = 0;
  int poolLockFd_ = -1;
  int ownerLockFd_ = -1;  // held while the engine lives (see sweep_abandoned_engines)
  Child dockerd_;
  Child registry_;
};

}  // namespace cv::test
