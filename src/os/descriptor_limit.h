// This process's limit on open descriptors.
#pragma once

#include <cstdint>

#include "common/result.h"

namespace cv {

// Raises the soft limit on open descriptors to the hard limit, as far as the system
// allows, and returns the soft limit in force afterwards (unchanged when the system
// refuses to raise it). Fails only when the limit cannot be read.
Result<uint64_t> raise_descriptor_limit();

}  // namespace cv
