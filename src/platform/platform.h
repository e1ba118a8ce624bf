// The platform seam: everything that differs between the kinds of host the service
// runs on (macOS, Linux, Windows through WSL), behind one interface. One
// implementation per host kind, made by the one factory (host_factory.h), so every
// branch runs in tests on Linux. Each implementation carries its own program table;
// nothing here reads the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "platform/host_kind.h"
#include "platform/outside_command.h"
#include "platform/program_table.h"

namespace cv {

struct AppState;
struct Config;

// launchd's socket activation (launch_activate_socket): the descriptors launchd
// created for the calling job under socket `name`. Returns 0 with `fds` set, or
// nullopt when launchd gave no list; otherwise an errno value (ESRCH outside a
// launchd job).
using LaunchActivateSocket =
    std::function<int(const std::string& name, std::optional<std::vector<int>>& fds)>;

// How a platform is built. The defaults are the real host's; tests replace entries
// with fakes (programs in a temporary directory, a loopback download server).
struct PlatformOptions {
  ProgramTable table;
  // Empty: launchd's own call, which finds no socket outside a launchd job (and on
  // every build but macOS).
  LaunchActivateSocket activate_socket;
  // The executable the HTTPS hand-off job starts and the firewall rule names; empty:
  // this running executable.
  std::string executable;
};

class Platform {
 public:
  explicit Platform(PlatformOptions options) : options_(std::move(options)) {}
  virtual ~Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  virtual HostKind kind() const = 0;
  const ProgramPaths& programs() const { return options_.table.programs; }
  const ReleaseTable& releases() const { return options_.table.releases; }

  // --- The runtime host: where the private Linux runtime of the workloads lives. ---

  // Ok when this host provisions the workload runtime; otherwise the reason why not,
  // which ends the runtime preparation before it changes anything.
  virtual Status runtime_supported() const = 0;
  // Installs the tooling the runtime needs (nothing when it is already there).
  virtual Task<Status> install_tooling(const AppState& state) const = 0;
  // Starts the runtime whose files live under `runtime_dir`, creating it first when
  // it does not exist yet. Sets the preparation's step itself.
  virtual Task<Status> start_runtime(const AppState& state, const Config& config,
                                     const std::string& runtime_dir) const = 0;
  // The command that runs the install script inside the started runtime (the script's
  // input is fed by the caller).
  virtual OutsideCommand install_command(const AppState& state, const Config& config,
                                         const std::string& runtime_dir) const = 0;
  // Registers the service to start with the machine in `mode` ("desktop" or
  // "server"). Blocks (it may wait for an administrator prompt), so callers run it
  // with run_long.
  virtual Status register_startup(const std::string& data_dir, const std::string& mode) const = 0;
  // Holds the runtime up while the service lives, where it would stop on its own
  // (WSL); a start failure is the result. Elsewhere nothing.
  virtual Task<Status> keep_alive(const AppState& state) const = 0;

  // --- Host facts, for the host report and the launcher. ---

  // "macos" or "linux".
  virtual const char* os_name() const = 0;
  // Hardware virtualization as "sysctl -n kern.hv_support" reports it: true when its
  // output begins with "1", false otherwise, null when it cannot be run.
  JsonMap virtualization() const;
  // The program that opens a page in the user's browser, where the host has one at a
  // fixed path.
  virtual std::optional<std::string> browser_opener() const { return std::nullopt; }

  // --- The HTTPS socket hand-off, for a dashboard on IPv6 port 443 without the right
  // to bind it. ---

  // Whether the host's service manager can bind the listener for the service.
  virtual bool hands_over_https_listener() const { return false; }
  // A listening TCP socket (non-blocking, close-on-exec) on `address`, which must be
  // IPv6 with port 443, bound by the service manager. Blocks for up to
  // limits().https_handoff_receive, so callers run it with run_long.
  virtual Result<int> acquire_https_listener(const boost::asio::ip::tcp::endpoint& address) const;
  // The `--handoff-https-socket ID` helper mode: passes the socket the service manager
  // made for job ID back to the waiting service.
  virtual Status handoff_https_socket(const std::string& socket_id) const;

  // --- The host's application firewall. ---

  // Lets the executable accept incoming connections (install), remembering the
  // earlier policy once in the store of `data_dir`, or restores that policy (release).
  // Blocks (programs and an administrator prompt): callers run it with run_long.
  virtual Status set_app_firewall(const std::string& data_dir, bool install) const;

 protected:
  PlatformOptions options_;
};

}  // namespace cv
