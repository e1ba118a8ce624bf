// gzip compression of a byte stream on several threads, in the manner of pigz: the
// input is cut into blocks, each block is deflated on its own thread with the 32
// KiB before it as its dictionary, and the blocks are written in order as one
// gzip member, so any gzip reader sees an ordinary stream at the chosen level.
#pragma once

#include <cstdint>

#include "archive/checked_tar.h"
#include "common/result.h"

namespace cv::agent::archive {

// Compresses everything `input` gives into `output`; returns the number of bytes
// written. A failure of `output` (for example a byte budget) ends it at once.
// The threads live only while the call runs.
Result<uint64_t> gzip_parallel(const ReadFn& input, const WriteFn& output, int level, unsigned threads);

}  // namespace cv::agent::archive
