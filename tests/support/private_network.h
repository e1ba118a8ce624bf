// Moves the test program into a network namespace of its own, with only loopback,
// so it can use the fixed agent port and the project port pool without meeting
// other programs. Call it before any thread exists (threads made later share the
// namespace), typically from a gtest Environment registered in the test file:
//
//   [[maybe_unused]] const auto* const kNetwork =
//       ::testing::AddGlobalTestEnvironment(new cv::test::PrivateNetwork);
#pragma once

#include <gtest/gtest.h>

#include "common/result.h"

namespace cv::test {

// Ephemeral ports inside the namespace; fixed ports a test binds stay below.
inline constexpr int kEphemeralFirst = 53000;
inline constexpr int kEphemeralLast = 60999;

// unshare(CLONE_NEWNET), the ephemeral range narrowed to the one above, and loopback
// up (needs root).
Status enter_private_network();

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    Status s = enter_private_network();
    ASSERT_TRUE(s.ok()) << s.error().joined();
  }
};

}  // namespace cv::test
