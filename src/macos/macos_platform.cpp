/*
 * Forwards the platform's calls to the Lima, launchd and firewall functions, adding program paths
 * and options where they are needed, and passes the results back unchanged.
 */
#include "macos/macos_platform.h"

#include "macos/app_firewall.h"
#include "macos/socket_handoff.h"
#include "os/launchd_startup.h"
#include "runtime/ensure_runtime.h"

namespace cv {

Task<Status> MacosPlatform::install_tooling(const AppState& state) const {
  co_return co_await ensure_lima(state);
}

Task<Status> MacosPlatform::start_runtime(const AppState& state, const Config& config,
                                          const std::string& runtime_dir) const {
  co_return co_await start_vm(state, config, runtime_dir);
}

OutsideCommand MacosPlatform::install_command(const AppState& state, const Config& config,
                                              const std::string& runtime_dir) const {
  return lima_install_command(state, config, runtime_dir);
}

Status MacosPlatform::register_startup(const std::string& data_dir, const std::string& mode) const {
  return register_launchd_startup(programs(), data_dir, mode);
}

// Completes at once, so a caller that awaits it goes straight on.
Task<Status> MacosPlatform::keep_alive(const AppState&) const { co_return Status{}; }

Result<int> MacosPlatform::acquire_https_listener(const boost::asio::ip::tcp::endpoint& address) const {
  HandoffSetup setup{programs().launchctl, programs().private_tmp, options_.executable, options_.activate_socket};
  // The cv:: prefix is needed: the plain name would find this member function, whose parameters
  // differ, and the call would not compile.
  return cv::acquire_https_listener(setup, address);
}

Status MacosPlatform::handoff_https_socket(const std::string& socket_id) const {
  HandoffSetup setup{programs().launchctl, programs().private_tmp, options_.executable, options_.activate_socket};
  return cv::handoff_https_socket(setup, socket_id);
}

Status MacosPlatform::set_app_firewall(const std::string& data_dir, bool install) const {
  // Filled by position, so the order must follow AppFirewallSetup; swapping the two program paths
  // would still compile.
  AppFirewallSetup setup{programs().socketfilterfw, programs().osascript, options_.executable};
  return set_mac_app_firewall(setup, data_dir, install);
}

}  // namespace cv
