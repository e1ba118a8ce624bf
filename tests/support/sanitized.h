// Whether the tests run in a sanitizer build. Its time and memory figures are the
// instrumentation's, not the product's: a test that measures them widens its time
// bounds and leaves its memory bounds to the plain build.
#pragma once

namespace cv::test {

#ifdef CORVANTIS_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `bound` in a plain build, ten times it under a sanitizer.
template <class Duration>
constexpr Duration time_bound(Duration bound) {
  return kSanitized ? bound * 10 : bound;
}

}  // namespace cv::test
