/*
 * Gathers memory, disk, core, platform and path facts into one JSON map. machine_report() reads
 * the memory figures once and derives the recommended amount from that same total, so the values
 * in the map agree. Sizes are rounded down to whole units.
 */
#include "machine_report.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>

#include "common/limits.h"
#include "common/os/host_facts.h"
#include "store/data_dir.h"
#include "os/ssh_destination.h"

namespace cv {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Counts the blocks open to unprivileged users and rounds down, so 10.9 GiB free gives 10. A
// failed statvfs also gives 0, so 0 can mean "unknown".
uint64_t disk_free_gib(const std::string& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize / kGiB;
}

std::string storage_base(const std::string& data_dir) {
  std::string home = user_home_directory();
  if (!home.empty()) return home + "/.corvantis-local";
  return data_dir + "/vm";
}

}  // namespace

// For example 16384 gives 5461, 2048 gives 682 raised to 1024, and 65536 gives 21845 cut to 8192.
uint64_t recommended_memory_mib(uint64_t total_mib) {
  return std::clamp<uint64_t>(total_mib / 3, 1024, 8192);
}

JsonMap machine_report(const std::string& data_dir, const Platform& platform) {
  os::HostMemory mem = os::host_memory();
  uint64_t total_mib = mem.total / kMiB;
  return JsonMap{
      {"arch", built_arch_name()},
      {"availableMemory", mem.available / kMiB},
      {"cores", os::usable_cores()},
      {"data", data_dir},
      {"diskFree", disk_free_gib(data_dir)},
      {"download", kDownloadEstimate},
      {"headless", std::getenv("SSH_CONNECTION") != nullptr},
      {"memory", total_mib},
      {"os", platform.os_name()},
      {"recommendedMemory", recommended_memory_mib(total_mib)},
      {"sshDestination", ssh_destination()},
      {"storageBase", storage_base(data_dir)},
      {"virtualization", platform.virtualization()},
  };
}

}  // namespace cv
