// Inflating a gzip stream on a thread of its own, ahead of its reader. Reading an
// archive back is a chain of inflating, checking and writing the entries out; on
// one thread the chain runs at the sum of their costs, with the inflating apart at
// the slower of the two.
#pragma once

#include <cstddef>
#include <functional>

#include "archive/checked_tar.h"
#include "common/result.h"

namespace cv::agent::archive {

// The most inflated bytes waiting between the two threads.
inline constexpr size_t kInflateAheadBytes = size_t{8} << 20;

// Runs `consume` with a source that gives what `input` gives, inflated when it
// begins as gzip (members one after another, as gzip writes them) and as it is
// otherwise. The inflating runs on a thread that lives only while the call runs
// and stays at most kInflateAheadBytes ahead of `consume`. A failure of `input`
// is returned by the source as it came; damaged gzip data as kInvalidArchive.
// When `consume` returns before the end, the thread stops reading `input`.
Result<size_t> with_inflate_ahead(const ReadFn& input,
                                  const std::function<Result<size_t>(const ReadFn&)>& consume);

}  // namespace cv::agent::archive
