// The macOS host: the workload runtime is a Lima virtual machine (the Lima steps of
// runtime/ensure_runtime.h), the startup registration a launchd job
// (os/launchd_startup.h), pages open through /usr/bin/open, launchd hands over the
// HTTPS listener and socketfilterfw keeps the application firewall. Every program comes
// from the platform's table, so the whole branch runs on Linux against fakes.
#pragma once

#include "platform/platform.h"

namespace cv {

class MacosPlatform : public Platform {
 public:
  using Platform::Platform;
  HostKind kind() const override { return HostKind::kMacos; }
  Status runtime_supported() const override { return {}; }
  // The verified Lima release, unpacked into the data directory.
  Task<Status> install_tooling(const AppState& state) const override;
  // Starts (defining it first when new) the Lima instance "workloads".
  Task<Status> start_runtime(const AppState& state, const Config& config,
                             const std::string& runtime_dir) const override;
  OutsideCommand install_command(const AppState& state, const Config& config,
                                 const std::string& runtime_dir) const override;
  Status register_startup(const std::string& data_dir, const std::string& mode) const override;
  // Nothing: launchd and Lima keep the runtime up.
  Task<Status> keep_alive(const AppState& state) const override;
  const char* os_name() const override { return "macos"; }
  std::optional<std::string> browser_opener() const override { return programs().open; }
  // launchd binds the listener (macos/socket_handoff.h).
  bool hands_over_https_listener() const override { return true; }
  Result<int> acquire_https_listener(const boost::asio::ip::tcp::endpoint& address) const override;
  Status handoff_https_socket(const std::string& socket_id) const override;
  // socketfilterfw with osascript's administrator prompt (macos/app_firewall.h).
  Status set_app_firewall(const std::string& data_dir, bool install) const override;
};

}  // namespace cv
