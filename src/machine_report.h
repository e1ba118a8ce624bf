// The host report (MachineReport): a JSON description of the machine built once when
// the service starts and served unchanged by the overview. Every figure has a
// fall-back, so building it cannot fail.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "platform/platform.h"

namespace cv {

inline constexpr const char* kDownloadEstimate = "Approximately 1\u20132 GB, plus project images";

// Keys in byte order: arch, availableMemory, cores, data, diskFree, download,
// headless, memory, os, recommendedMemory, sshDestination, storageBase,
// virtualization. `os`, `arch` and `virtualization` are the platform's host facts.
JsonMap machine_report(const std::string& data_dir, const Platform& platform);

// Total memory in MiB divided by 3, kept within 1024..8192.
uint64_t recommended_memory_mib(uint64_t total_mib);

}  // namespace cv
