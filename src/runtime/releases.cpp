/*
 * Holds one process-wide release table, handed out by reference, read-only or writable.
 */
#include "runtime/releases.h"

namespace cv {
namespace {
ReleaseTable g_releases;
}
const ReleaseTable& releases() { return g_releases; }
ReleaseTable& mutable_releases() { return g_releases; }
}  // namespace cv
