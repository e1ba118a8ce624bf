#include "machine_report.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/spawn.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "os/ssh_destination.h"

namespace cv {
namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

struct Memory {
  uint64_t total = 0;
  uint64_t available = 0;
};

// MemAvailable is the kernel's estimate of what can be used without swapping;
// sysinfo's free figure leaves out the page cache, so it is only the fall-back.
Memory read_memory() {
  Memory m;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  bool have_total = false, have_available = false;
  while (std::getline(meminfo, line)) {
    std::istringstream in(line);
    std::string key;
    uint64_t kib = 0;
    in >> key >> kib;
    if (key == "MemTotal:") { m.total = kib * 1024; have_total = true; }
    if (key == "MemAvailable:") { m.available = kib * 1024; have_available = true; }
  }
  if (!have_total || !have_available) {
    struct sysinfo si;
    if (::sysinfo(&si) == 0) {
      if (!have_total) m.total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
      if (!have_available) m.available = static_cast<uint64_t>(si.freeram) * si.mem_unit;
    }
  }
  return m;
}

uint64_t parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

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

uint64_t recommended_memory_mib(uint64_t total_mib) {
  return std::clamp<uint64_t>(total_mib / 3, 1024, 8192);
}

JsonMap virtualization_support() {
  SpawnOptions opts;
  opts.argv = {programs().sysctl, "-n", "kern.hv_support"};
  opts.in = StdioSpec::null();
  opts.out = StdioSpec::pipe();
  opts.err = StdioSpec::null();
  auto out = run_command(opts, {}, std::chrono::milliseconds(5000));
  if (!out) return nullptr;
  return out->out.starts_with("1");
}

JsonMap machine_report(const std::string& data_dir) {
  Memory mem = read_memory();
  uint64_t total_mib = mem.total / kMiB;
  return JsonMap{
      {"arch", built_arch_name()},
      {"availableMemory", mem.available / kMiB},
      {"cores", parallelism()},
      {"data", data_dir},
      {"diskFree", disk_free_gib(data_dir)},
      {"download", kDownloadEstimate},
      {"headless", std::getenv("SSH_CONNECTION") != nullptr},
      {"memory", total_mib},
      {"os", built_os_name()},
      {"recommendedMemory", recommended_memory_mib(total_mib)},
      {"sshDestination", ssh_destination()},
      {"storageBase", storage_base(data_dir)},
      {"virtualization", virtualization_support()},
  };
}

}  // namespace cv
