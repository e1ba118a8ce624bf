/*
 * Pins the text of a Lima virtual machine definition and the sizing that feeds it. The first test
 * compares one full definition with a literal that takes its two image digests from the release
 * table, so a changed byte elsewhere shows up. The second runs a table of memory, disk and core
 * inputs through lima_sizing, then checks that a result reaches the end of the text.
 */
#include "runtime/lima_definition.h"

#include <gtest/gtest.h>

#include "platform/releases.h"

namespace cv {
namespace {

bool lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(LimaDefinition, IsTheTemplateByteForByte) {
  const ReleaseTable r;
  // The expected text takes its digests from the same table, so a malformed one would appear on
  // both sides and still compare equal. These assertions stop the test before that.
  ASSERT_TRUE(lower_hex64(r.ubuntu_arm64.sha256));
  ASSERT_TRUE(lower_hex64(r.ubuntu_amd64.sha256));
  const std::string expected =
      "minimumLimaVersion: 2.3.0\n"
      "vmType: vz\n"
      "mounts: []\n"
      "images:\n"
      "- location: https://cloud-images.ubuntu.com/minimal/releases/noble/release-20261105/"
      "ubuntu-24.04-minimal-cloudimg-arm64.img\n"
      "  arch: aarch64\n"
      "  digest: sha256:" + r.ubuntu_arm64.sha256 + "\n"
      "- location: https://cloud-images.ubuntu.com/minimal/releases/noble/release-20261105/"
      "ubuntu-24.04-minimal-cloudimg-amd64.img\n"
      "  arch: x86_64\n"
      "  digest: sha256:" + r.ubuntu_amd64.sha256 + "\n"
      "containerd:\n"
      "  system: false\n"
      "  user: false\n"
      "portForwards:\n"
      "- guestPort: 18742\n"
      "  hostIP: \"127.0.0.1\"\n"
      "- guestPortRange: [32000, 32999]\n"
      "  hostPortRange: [32000, 32999]\n"
      "  hostIP: \"127.0.0.1\"\n"
      "  proto: any\n"
      "- guestPortRange: [1, 65535]\n"
      "  proto: any\n"
      "  ignore: true\n"
      "\n"
      "\n"
      "memory: 1792MiB\n"
      "disk: 22GiB\n"
      "cpus: 4\n";
  JsonMap machine = {{"cores", 8}};
  std::string text = lima_instance_definition(lima_sizing(1024, 10, machine), ReleaseTable{});
  EXPECT_EQ(text, expected);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 28);
  // Nothing else varies between equal inputs.
  EXPECT_EQ(lima_instance_definition(lima_sizing(1024, 10, machine), ReleaseTable{}), text);
}

TEST(LimaDefinition, SizingFollowsTheConfigurationAndTheHost) {
  struct Case {
    uint32_t memory, disk;
    JsonMap machine;
    uint32_t memory_mib, disk_gib, cpus;
  };
  // Memory grows by 768 MiB and disk by 12 GiB: 4096 gives 4864 and 24 gives 36. Cores are capped
  // at 4, and a missing, textual, fractional, negative or null count gives 2. In the last row a
  // plain 32-bit sum would wrap to 767.
  std::vector<Case> cases = {
      {4096, 24, {{"cores", 2}}, 4864, 36, 2},
      {1024, 10, {{"cores", 16}}, 1792, 22, 4},
      {1024, 10, {{"cores", 1}}, 1792, 22, 1},
      {1024, 10, JsonMap::object(), 1792, 22, 2},
      {1024, 10, {{"cores", "8"}}, 1792, 22, 2},
      {1024, 10, {{"cores", 3.5}}, 1792, 22, 2},
      {1024, 10, {{"cores", -3}}, 1792, 22, 2},
      {1024, 10, {{"cores", nullptr}}, 1792, 22, 2},
      {65536, 500, {{"cores", 4}}, 66304, 512, 4},
      {0xFFFFFFFFu, 10, {{"cores", 4}}, 0xFFFFFFFFu, 22, 4},  // the sum saturates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.machine.dump() + " " + std::to_string(c.memory));
    auto s = lima_sizing(c.memory, c.disk, c.machine);
    EXPECT_EQ(s.memory_mib, c.memory_mib);
    EXPECT_EQ(s.disk_gib, c.disk_gib);
    EXPECT_EQ(s.cpus, c.cpus);
  }
  std::string text = lima_instance_definition(lima_sizing(4096, 24, {{"cores", 2}}), ReleaseTable{});
  EXPECT_NE(text.find("\nmemory: 4864MiB\ndisk: 36GiB\ncpus: 2\n"), std::string::npos);
}

}  // namespace
}  // namespace cv
