// The Windows variant of the workload runtime: a dedicated WSL distribution named
// "Corvantis-" followed by the data directory's 10-character tag, driven through
// wsl.exe (the path in the program table), and one kept process that holds the
// distribution running while the service lives. The commands come from the
// platform's program table (state.fixed->platform).
#pragma once

#include <cstdint>
#include <string>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"
#include "common/spawn.h"
#include "runtime/config.h"
#include "runtime/install_log.h"

namespace cv {

inline constexpr const char* kStepPreparingWsl = "Preparing the private WSL distribution";
inline constexpr const char* kWslRestartMessage =
    "Restart Windows to finish enabling WSL, then open Machine to resume the installation.";
// The Ubuntu release the distribution is installed from.
inline constexpr const char* kWslBaseDistribution = "Ubuntu-24.04";

// The `wsl_keeper` registry entry (key 0): the keep-alive process.
struct WslKeeper {
  Child child;
};

// AppState::wsl_keeper: the keep-alive process, under key 0.
struct WslKeeperRegistry : Registry<int, WslKeeper> {
  using Registry::Registry;
};

// "Corvantis-" + runtime_home_tag(data_dir).
std::string wsl_distribution_name(const std::string& data_dir);

// Makes sure the distribution exists: when it already answers nothing is done (and a
// leftover restart marker is removed); when WSL itself is not enabled yet, WSL is
// installed, D/wsl-restart.pending is written and the run fails with
// kWslRestartMessage; otherwise the distribution is installed from
// kWslBaseDistribution with its disk under `lima_home_dir`. Every command is logged.
Task<Status> prepare_wsl_distribution(const AppState& state, const std::string& runtime_dir);

// Under the wsl_keeper lock: when no kept process runs (or its state cannot be
// read), starts "wsl.exe -d NAME -u root --exec sleep infinity" with all standard
// streams on /dev/null and keeps it in place of the old one. A start failure is the
// result.
Task<Status> keep_wsl_alive(const AppState& state);

// The install script's command through `wsl` (wsl.exe): --distribution NAME --user root
// --exec bash -c SCRIPT install DISK VERSION INSTALLATION "".
OutsideCommand wsl_install_command(const std::string& wsl, const std::string& data_dir, uint32_t disk_gib,
                                   const std::string& agent_version,
                                   const std::string& installation);

}  // namespace cv
