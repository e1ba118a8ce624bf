/*
 * Holds the process-wide limits table; both accessors return the same object.
 */
#include "common/limits.h"

namespace cv {
namespace {
Limits g_limits;
}
const Limits& limits() { return g_limits; }
Limits& mutable_limits() { return g_limits; }
}  // namespace cv
