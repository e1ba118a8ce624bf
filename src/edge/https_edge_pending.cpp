// The HTTPS edge is not part of this build yet: dashboard publications fail
// activation with a sentence saying so.
#include "edge/https_edge.h"

namespace cv {

inline constexpr const char* kHttpsEdgePendingText =
    "Publishing the dashboard over HTTPS is not available in this build yet.";

class HttpsWorker {};

Task<Result<std::shared_ptr<HttpsWorker>>> ensure_https_edge(AppState, std::string,
                                                             std::vector<std::string>) {
  co_return Error(kHttpsEdgePendingText);
}

Task<void> stop_https_worker(std::shared_ptr<HttpsWorker>) { co_return; }

Result<bool> https_worker_exited(HttpsWorker&) { return true; }

}  // namespace cv
