// The web client's files, compiled into the executable from assets/ at build time.
#pragma once

#include <string_view>

namespace cv::assets {

// The bytes of the embedded file `file_name` (for example "index.html"), or an empty
// view when no such file was embedded. The bytes live for the whole process.
std::string_view embedded_asset(std::string_view file_name);

}  // namespace cv::assets
