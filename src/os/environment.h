// Reading this process's environment.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cv {

// The value of environment variable `name`, or nullopt when it is not set (an
// empty value is set, and comes back as "").
std::optional<std::string> env_text(const char* name);

// This process's environment as "NAME=value" entries, with `overrides` replacing (or
// adding) the variables they name.
std::vector<std::string> environment_with(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace cv
