/*
 * Compares the host queries with sysconf, the C++ library's thread count and path rules, so the
 * expected limits come from the machine running the test.
 */
#include "common/os/host_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace cv::os {
namespace {

TEST(OsHostFacts, MemoryAndCoresAreTheHostsOwn) {
  HostMemory m = host_memory();
  long page = ::sysconf(_SC_PAGESIZE), pages = ::sysconf(_SC_PHYS_PAGES);
  // sysconf returns -1 on failure, which the unsigned casts below would turn into a huge size.
  ASSERT_GT(page, 0);
  ASSERT_GT(pages, 0);
  const uint64_t physical = static_cast<uint64_t>(page) * static_cast<uint64_t>(pages);
  // /proc/meminfo and sysconf may round differently; both see the same memory.
  EXPECT_GT(m.total, physical / 100 * 99);
  EXPECT_LT(m.total, physical / 100 * 101);
  EXPECT_GT(m.available, 0u);
  EXPECT_LE(m.available, m.total);

  uint64_t cores = usable_cores();
  EXPECT_GE(cores, 1u);
  // hardware_concurrency may return 0 when the count is unknown; max then keeps the upper bound at
  // 1.
  EXPECT_LE(cores, std::max(1u, std::thread::hardware_concurrency()));
}

TEST(OsHostFacts, ExecutableAndKernel) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.ok()) << exe.error().joined();
  EXPECT_TRUE(std::filesystem::path(*exe).is_absolute());
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "common_os_host_facts_test");
  EXPECT_FALSE(kernel_release().empty());
}

}  // namespace
}  // namespace cv::os
