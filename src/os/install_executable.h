// The installed copy of the executable inside the data directory, from which the
// service and the startup registrations start it.
#pragma once

#include <string>

#include "common/result.h"

namespace cv {

// True when `a` and `b` name the same path component by component (repeated and
// trailing slashes and "." components do not count); no file is looked at.
bool same_path_components(const std::string& a, const std::string& b);

// Makes sure bin/corvantis in `data_dir` is the running executable and returns its
// path. bin is created (mode 700 under the process's mask); unless the running
// executable is bin/corvantis itself, it is copied with its permission bits to
// bin/{uuid}.new and renamed over bin/corvantis, so a running copy is never
// overwritten in place.
Result<std::string> install_executable(const std::string& data_dir);

}  // namespace cv
