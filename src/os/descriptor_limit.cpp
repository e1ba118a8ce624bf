#include "os/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <climits>

namespace cv {

Result<uint64_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno_error();
  rlim_t target = limit.rlim_max;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, whatever the hard limit says.
  target = std::min<rlim_t>(target, OPEN_MAX);
#endif
  if (target > limit.rlim_cur) {
    rlimit raised{target, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace cv
