// Stand-in until the listen-session module lands: rules are stored and listed, but no
// session runs for them yet (their status reads null).
#include "proxy/session.h"

namespace cv {

struct ProxySession {};

Task<void> start_proxy_session(AppState, uint8_t, Resource, std::string) { co_return; }

Task<void> abort_proxy_session(std::shared_ptr<ProxySession>) { co_return; }

Json proxy_status_snapshot(const ProxySession&) { return Json(nullptr); }

}  // namespace cv
