// Router mapping is not part of this build yet: automatic rules fail activation
// with a sentence saying so, and nothing is ever held on the router.
#include "router/mapping.h"

namespace cv {

inline constexpr const char* kRouterMappingPendingText =
    "Automatic router mapping is not available in this build yet. Forward the port in your "
    "router and turn automatic routing off.";

struct RouterMapping {};

Task<Result<std::shared_ptr<RouterMapping>>> acquire_router_mapping(RouterMappingRequest) {
  co_return Error(kRouterMappingPendingText);
}

Task<Result<RouterEndpoint>> refresh_router_mapping(std::shared_ptr<RouterMapping>) {
  co_return Error(kRouterMappingPendingText);
}

Result<RouterEndpoint> mapping_public_address(const RouterMapping&) {
  return Error(kRouterMappingPendingText);
}

Task<void> release_router_mapping(std::shared_ptr<RouterMapping>) { co_return; }

}  // namespace cv
