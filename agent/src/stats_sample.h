// One statistics sample of a project's container, computed from one record of the
// engine's statistics stream.
#pragma once

#include <cstdint>

#include "common/json.h"

namespace cv::agent {

// The sample: {"cpu", "memUsed", "memLimit", "netRx", "netTx", "blkRead",
// "blkWrite", "ts"} in that order.
//   cpu       percent of one core summed over cores, one decimal; 0 when the
//             system delta is not positive
//   memUsed   usage less inactive_file (else cache, else 0), at least 0
//   memLimit  the memory limit, or 0
//   netRx/Tx  bytes received and sent, summed over all networks
//   blkRead/Write  bytes of the "read"/"write" (any case) block I/O entries
//   ts        `nowMs`, milliseconds since the Unix epoch
// Missing or non-numeric values count 0.
Json compute_stats(const Json& record, int64_t nowMs);
// The same stamped with the current time.
Json compute_stats(const Json& record);

}  // namespace cv::agent
