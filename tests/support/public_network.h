// A private network namespace whose loopback also carries documentation addresses
// standing in for the internet: the host's "public" address 198.51.100.20 (and
// 2001:db8::5), and two client addresses, 203.0.113.9 and 192.0.2.7. The default
// routes go through lo with the public address as source, so the host's outbound
// address is found as on a machine with a public interface. Nothing leaves the
// namespace. Register it before any thread exists:
//
//   [[maybe_unused]] const auto* const kNetwork =
//       ::testing::AddGlobalTestEnvironment(new cv::test::PublicTestNetwork);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "common/result.h"

namespace cv::test {

inline constexpr const char* kHostPublicV4 = "198.51.100.20";
inline constexpr const char* kHostPublicV6 = "2001:db8::5";
inline constexpr const char* kOutsideClient = "203.0.113.9";
inline constexpr const char* kAllowedClient = "192.0.2.7";

// enter_private_network, then the addresses and routes above (needs root and `ip`).
Status enter_public_test_network();

// Whether the host's public address 198.51.100.20:port can be bound again with a
// socket of `type` (SOCK_STREAM or SOCK_DGRAM): nothing of a publication holds it.
bool public_port_free(uint16_t port, int type);

class PublicTestNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    Status s = enter_public_test_network();
    ASSERT_TRUE(s.ok()) << s.error().joined();
  }
};

}  // namespace cv::test
