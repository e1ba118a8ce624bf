// The Lima instance definition (workloads.yaml) of the private virtual machine,
// filled from the template the executable carries.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"
#include "platform/releases.h"

namespace cv {

// What the definition sizes: memory in MiB, disk in GiB, processor count.
struct LimaSizing {
  uint32_t memory_mib = 0;
  uint32_t disk_gib = 0;
  uint32_t cpus = 0;
};

// Sizing for a runtime configuration: the project memory budget plus 768 MiB
// (saturating), the workload disk plus 12 GiB, and the host report's `cores` capped
// at 4 when it is a non-negative integer, else 2.
LimaSizing lima_sizing(uint32_t memory_budget_mib, uint32_t workload_disk_gib,
                       const JsonMap& machine);

// The 28-line definition: Lima 2.3.0 or later on Apple's virtualization framework,
// no shared host directory, the pinned Ubuntu images of the release table, no
// container runtime of Lima's own, the agent port and the project port range
// forwarded to 127.0.0.1, every other port ignored, and the given sizing. Equal
// inputs give byte-identical text.
std::string lima_instance_definition(const LimaSizing& sizing, const ReleaseTable& releases);

}  // namespace cv
