/*
 * Each handler ignores its request context and returns the same err_bad_request value; RouteReply
 * carries it as a failure, which serve_route turns into the 400 reply once the access check has
 * passed.
 */
#include "frame/pending_routes.h"

namespace cv {

Task<RouteReply> proxy_overview_handler(RequestContext&) {
  co_return err_bad_request(kRelayNotBuiltMessage);
}
Task<RouteReply> add_proxy_rule_handler(RequestContext&) {
  co_return err_bad_request(kRelayNotBuiltMessage);
}
Task<RouteReply> proxy_connection_handler(RequestContext&) {
  co_return err_bad_request(kRelayNotBuiltMessage);
}
Task<RouteReply> proxy_refresh_handler(RequestContext&) {
  co_return err_bad_request(kRelayNotBuiltMessage);
}
Task<RouteReply> remove_proxy_rule_handler(RequestContext&) {
  co_return err_bad_request(kRelayNotBuiltMessage);
}

}  // namespace cv
