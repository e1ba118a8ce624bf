// Reading members of a request target's query string, as a browser's
// URLSearchParams would: "+" is a space and percent escapes are decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace cv::agent {

// The first value of `name` in the query of `target`; nullopt when the member is
// absent. A value with a malformed escape or invalid UTF-8 fails.
Result<std::optional<std::string>> query_value(std::string_view target, std::string_view name);

}  // namespace cv::agent
