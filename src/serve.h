// The service start (`serve`): prepares the data directory, takes the service lock,
// binds the dashboard listener, opens the store and the key files, builds AppState,
// hands a ready runtime over to the start-up task, starts that task and then serves
// the dashboard for the rest of the process's life.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kAlreadyRunningMessage = "Corvantis is already running";
inline constexpr const char* kPortInUseMessage = "The dashboard port is already in use.";
inline constexpr const char* kStartingEngineStep = "Starting the workload engine";

// Runs the service on `runtime`'s workers; the accept loop runs on the calling
// thread. Returns only with the error that ended the start or the server.
Status run_service(Runtime& runtime, const std::string& data_dir, uint16_t port);

// The runtime hand-over at start: when setting `runtime` is "ready", one transaction
// makes it "installing" with step "Starting the workload engine" and the result is
// true (the start-up task then tries the running engine first); any other value
// writes nothing and gives false.
Result<bool> hand_over_runtime(const std::string& data_dir);

}  // namespace cv
