/*
 * Answers each web client file with a reply made from its embedded bytes; the handlers differ only
 * in file name and content type.
 */
#include "frame/asset_routes.h"

#include "frame/assets.h"

namespace cv {
namespace {

// A name that was not embedded still gives 200, with an empty body, so the names below must match
// the embedded files.
http::Response asset(std::string_view file, std::string_view content_type) {
  return http::make_response(200, std::string(assets::embedded_asset(file)), content_type);
}

}  // namespace

Task<RouteReply> get_index_html(RequestContext&) {
  co_return asset("index.html", "text/html; charset=utf-8");
}
Task<RouteReply> get_style_css(RequestContext&) {
  co_return asset("style.css", "text/css");
}
Task<RouteReply> get_app_js(RequestContext&) {
  co_return asset("app.js", "text/javascript");
}
Task<RouteReply> get_xterm_js(RequestContext&) {
  co_return asset("xterm.js", "text/javascript");
}
Task<RouteReply> get_xterm_css(RequestContext&) {
  co_return asset("xterm.css", "text/css");
}
Task<RouteReply> get_icon_svg(RequestContext&) {
  co_return asset("icon.svg", "image/svg+xml");
}

}  // namespace cv
