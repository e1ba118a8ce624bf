// The host report (MachineReport): a JSON description of the machine built once when
// the service starts and served unchanged by the overview. Every figure has a
// fall-back, so building it cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace cv {

inline constexpr const char* kDownloadEstimate = "Approximately 1\u20132 GB, plus project images";

// Keys in byte order: arch, availableMemory, cores, data, diskFree, download,
// headless, memory, os, recommendedMemory, sshDestination, storageBase,
// virtualization. `os` and `arch` name what the executable was built for.
JsonMap machine_report(const std::string& data_dir);

// Total memory in MiB divided by 3, kept within 1024..8192.
uint64_t recommended_memory_mib(uint64_t total_mib);

// Hardware virtualization as the sysctl query "-n kern.hv_support" reports it: true
// when its output begins with "1", false otherwise, null when it cannot be run.
JsonMap virtualization_support();

}  // namespace cv
