// The web client's files, served from memory with their content types.
#pragma once

#include <optional>

#include "frame/route.h"

namespace cv {

Task<std::optional<http::Response>> get_index_html(RequestContext& ctx);
Task<std::optional<http::Response>> get_style_css(RequestContext& ctx);
Task<std::optional<http::Response>> get_app_js(RequestContext& ctx);
Task<std::optional<http::Response>> get_xterm_js(RequestContext& ctx);
Task<std::optional<http::Response>> get_xterm_css(RequestContext& ctx);
Task<std::optional<http::Response>> get_icon_svg(RequestContext& ctx);

}  // namespace cv
