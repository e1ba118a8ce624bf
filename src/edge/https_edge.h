// The HTTPS edge in front of a published dashboard: a child process of the service
// (the executable in its HTTPS worker mode) that runs Caddy, which obtains a
// certificate for the public host and proxies to the dashboard. Dropping the worker
// closes its standard input, which stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kEdgeHostText =
    "Enter a public IP address or a fully qualified domain.";
inline constexpr const char* kEdgeStartFailedText =
    "HTTPS could not start. Inspect tls/https.log in the installation directory.";

class HttpsWorker;  // a running HTTPS worker; defined by the edge module

// Installs the HTTPS runtime when needed, writes the edge configuration for `host`
// and the allowed `sources`, and starts the worker. The worker counts as started
// once it is still running a moment later.
Task<Result<std::shared_ptr<HttpsWorker>>> ensure_https_edge(AppState state, std::string host,
                                                             std::vector<std::string> sources);
// Closes the worker's standard input and waits at most 5 s for it to end.
Task<void> stop_https_worker(std::shared_ptr<HttpsWorker> worker);
// Whether the worker's process has ended, asked without waiting.
Result<bool> https_worker_exited(HttpsWorker& worker);

}  // namespace cv
