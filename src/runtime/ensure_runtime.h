// The runtime preparation: takes the machine from nothing installed (or from any
// half-finished earlier attempt) to a private Linux runtime whose workload agent
// answers on 127.0.0.1:18742. Every step first looks whether its result is already
// there, so a repeated run only does what is missing. Progress and outcome are
// reported only through settings `runtime` and `step`.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app_state.h"
#include "common/async_mutex.h"
#include "common/runtime.h"
#include "runtime/config.h"
#include "runtime/install_log.h"

namespace cv {

inline constexpr const char* kStepDownloadingLima = "Downloading the verified Lima runtime";
inline constexpr const char* kStepStartingVm = "Starting the private Linux VM";
inline constexpr const char* kStepInstalling =
    "Preparing quota storage and building the project agent";
inline constexpr const char* kStepReady = "Workload engine ready";
inline constexpr const char* kHomeMissingMessage = "Home directory missing";
inline constexpr const char* kAgentNotReadyMessage =
    "The private agent did not become ready. Check the installation log and retry.";

inline constexpr const char* kLimaVersion = "2.3.0";
inline constexpr const char* kLimaInstance = "workloads";
inline constexpr const char* kLimactlSearchPath = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";
inline constexpr const char* kWslRestartMarker = "wsl-restart.pending";

// H: the first 10 lower-case hex characters of the SHA-256 of the data directory's
// path (invalid UTF-8 replaced), which gives each data directory its own VM home.
std::string runtime_home_tag(const std::string& data_dir);

// B/H, where B is `config.location` when set, else ~/.corvantis-local; fails with
// kHomeMissingMessage when the default is needed and there is no home directory.
Result<std::string> lima_home(const std::string& data_dir, const Config& config);

// The environment set on top of the service's own for every limactl command.
std::vector<std::pair<std::string, std::string>> limactl_environment(const std::string& lima_home);

// The Lima runtime of macOS hosts (the steps of its runtime host):
// D/tools/2.3.0/bin/limactl, the program the steps run.
std::string limactl_program(const std::string& data_dir);
// Lima is installed once limactl exists; otherwise the verified release archive is
// downloaded and unpacked into a staging directory that replaces the (empty) version
// directory.
Task<Status> ensure_lima(const AppState& state);
// Starts the instance "workloads" under `home`: an existing instance by name, a new
// one from a freshly written D/workloads.yaml. An existing instance is never
// redefined.
Task<Status> start_vm(const AppState& state, const Config& config, const std::string& home);
// The install script through "limactl shell" as root inside the instance.
OutsideCommand lima_install_command(const AppState& state, const Config& config,
                                    const std::string& home);

// Runs the preparation to its end and records the outcome: on success `runtime`
// "ready" and `step` "Workload engine ready"; on failure `runtime` "error" ("restart"
// while D/wsl-restart.pending exists) and `step` the failure's chain joined with
// ": ". `guard` (of state.locks.install_lock) is released only after the outcome is
// written. On a host that provisions no runtime (Linux) the run fails at once with
// the platform's reason.
Task<void> ensure_runtime(AppState state, Config config, AsyncMutex::Guard guard);

}  // namespace cv
