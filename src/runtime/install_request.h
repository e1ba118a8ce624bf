// POST /api/install: the owner stores the runtime configuration and starts the
// runtime preparation. After the first provisioning only the start mode may change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/json.h"
#include "frame/route.h"
#include "runtime/config.h"

namespace cv {

inline constexpr const char* kInvalidConfigMessage =
    "Choose a valid start mode, memory budget and storage limit.";
inline constexpr const char* kInvalidLocationMessage = "Choose an absolute storage location.";
inline constexpr const char* kFixedReservationMessage =
    "The runtime storage and memory reservation are fixed after initial provisioning.";
inline constexpr const char* kInstallRunningMessage = "Installation is already running.";

// The host memory limit for the budget, MiB: the host report's `memory` when it is a
// positive integer, else 1024 (a report of 0 means the total could not be read).
uint64_t host_memory_limit(const JsonMap& machine);

// The checks of a request body that need no store: mode, budgets against
// `host_memory_mib`, then the storage location. nullopt when the body passes.
std::optional<const char*> config_refusal(const Config& config, uint64_t host_memory_mib);

// One transaction: reads the stored `config` again and refuses a changed
// reservation (kFixedReservationMessage), else writes `config` = `config` as
// compact JSON and `runtime` = "installing". The install lock must be held, so a
// request that raced another past the first comparison cannot replace its
// reservation. A failure writes nothing. One store job.
Task<Status> store_install_configuration(std::string data_dir, Config config);

// Owner only. Validates the body, refuses a changed reservation, try-locks the
// install lock, stores `config` with `runtime` "installing" in one transaction
// (checking the reservation again inside it) and starts the preparation without
// waiting: {"started": true}.
Task<RouteReply> post_install(RequestContext& ctx);

}  // namespace cv
