// Facts about the host and the running process, read with each host's own calls:
// /proc and sched_getaffinity on Linux, sysctl on macOS, sysconf elsewhere.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace cv::os {

struct HostMemory {
  uint64_t total = 0;      // bytes of physical memory
  uint64_t available = 0;  // bytes usable without swapping (the host's estimate)
};

// The host's memory; a figure the host does not give stays 0.
HostMemory host_memory();
// Processors this process may run on (at least 1).
uint64_t usable_cores();
// The kernel's release string (uname -r), "" when it cannot be read.
std::string kernel_release();
// The absolute path of the running executable.
Result<std::string> executable_path();

}  // namespace cv::os
