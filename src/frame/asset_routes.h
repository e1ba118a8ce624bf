// The web client's files, served from memory with their content types.
#pragma once

#include <optional>

#include "frame/route.h"

namespace cv {

Task<RouteReply> get_index_html(RequestContext& ctx);
Task<RouteReply> get_style_css(RequestContext& ctx);
Task<RouteReply> get_app_js(RequestContext& ctx);
Task<RouteReply> get_xterm_js(RequestContext& ctx);
Task<RouteReply> get_xterm_css(RequestContext& ctx);
Task<RouteReply> get_icon_svg(RequestContext& ctx);

}  // namespace cv
