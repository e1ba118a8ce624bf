// Reading this process's environment.
#pragma once

#include <optional>
#include <string>

namespace cv {

// The value of environment variable `name`, or nullopt when it is not set (an
// empty value is set, and comes back as "").
std::optional<std::string> env_text(const char* name);

}  // namespace cv
