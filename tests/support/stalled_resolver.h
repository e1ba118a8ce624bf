// Moves the test program into network and mount namespaces of its own in which name
// resolution never answers: /etc/hosts is empty (so even "localhost" is asked of
// DNS), /etc/nsswitch.conf says "hosts: files dns", and /etc/resolv.conf names
// 127.0.0.1, where a UDP socket takes every query and answers none (with long resolver
// time-outs, so a look-up hangs for minutes). Child processes inherit it. Register it
// before any thread exists (needs root):
//
//   [[maybe_unused]] auto* const kResolver = static_cast<cv::test::StalledResolver*>(
//       ::testing::AddGlobalTestEnvironment(new cv::test::StalledResolver));
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>

#include "support/service_fixture.h"

namespace cv::test {

class StalledResolver : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // How many DNS queries have arrived so far (proof that a look-up was tried).
  size_t queries();

 private:
  std::unique_ptr<TempDir> files_;
  int dns_fd_ = -1;
  size_t queries_ = 0;
};

}  // namespace cv::test
