#include <gtest/gtest.h>

#include <sys/resource.h>

#include "os/descriptor_limit.h"

namespace cv {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_GT(before.rlim_max, 256u) << "the hard limit leaves nothing to raise";
  // Start from a low soft limit, as a service started by a desktop session has.
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised.ok()) << raised.error().joined();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<uint64_t>(after.rlim_cur));
  // Already at the hard limit: nothing changes.
  auto again = raise_descriptor_limit();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *raised);
}

}  // namespace
}  // namespace cv
