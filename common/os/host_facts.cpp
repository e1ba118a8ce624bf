/*
 * Reads memory, core count, kernel release and executable path from the host on each call, keeping
 * nothing between calls. The preprocessor compiles one of three pairs of memory and core readers,
 * while the last two functions serve every build. Missing facts degrade to 0 bytes, one core or an
 * empty release; only the path lookup reports an Error.
 */
#include "common/os/host_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "common/os/branch.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <mach/mach.h>
#include <sys/sysctl.h>
#endif

#if CV_OS_LINUX
#include <sched.h>
#include <sys/sysinfo.h>

#include <fstream>
#include <sstream>
#endif

namespace cv::os {

#if CV_OS_LINUX

// MemAvailable is the kernel's estimate of what can be used without swapping;
// sysinfo's free figure leaves out the page cache, so it is only the fall-back.
HostMemory host_memory() {
  HostMemory m;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  bool have_total = false, have_available = false;
  while (std::getline(meminfo, line)) {
    std::istringstream in(line);
    std::string key;
    uint64_t kib = 0;
    in >> key >> kib;
    // Extraction stops at whitespace, so the key keeps its colon. The figures are in KiB:
    // "MemTotal: 2048 kB" gives 2048 * 1024 = 2097152 bytes.
    if (key == "MemTotal:") { m.total = kib * 1024; have_total = true; }
    if (key == "MemAvailable:") { m.available = kib * 1024; have_available = true; }
  }
  // Each figure falls back on its own, so a total already read survives when only MemAvailable is
  // missing. sysinfo counts in units of mem_unit bytes, hence the widening before the
  // multiplication.
  if (!have_total || !have_available) {
    struct sysinfo si;
    if (::sysinfo(&si) == 0) {
      if (!have_total) m.total = static_cast<uint64_t>(si.totalram) * si.mem_unit;
      if (!have_available) m.available = static_cast<uint64_t>(si.freeram) * si.mem_unit;
    }
  }
  return m;
}

// Counts the CPUs in the affinity mask, so a process pinned to 2 of 16 gets 2. The call fails when
// the kernel's mask is larger than cpu_set_t, and the thread library's figure is used then.
uint64_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 for "unknown"; callers are promised at least 1.
  return n ? n : 1;
}

#elif defined(__APPLE__)

// Free plus inactive pages is what the system hands out without paging anything
// out, the figure Activity Monitor calls available.
HostMemory host_memory() {
  HostMemory m;
  uint64_t total = 0;
  size_t size = sizeof total;
  if (::sysctlbyname("hw.memsize", &total, &size, nullptr, 0) == 0) m.total = total;
  vm_statistics64_data_t vm{};
  // Passed in as the capacity of `vm`, counted in integers rather than bytes.
  mach_msg_type_number_t count = HOST_VM_INFO64_COUNT;
  vm_size_t page = 0;
  mach_port_t host = ::mach_host_self();
  if (::host_page_size(host, &page) == KERN_SUCCESS &&
      ::host_statistics64(host, HOST_VM_INFO64, reinterpret_cast<host_info64_t>(&vm), &count) ==
          KERN_SUCCESS)
    m.available = (static_cast<uint64_t>(vm.free_count) + vm.inactive_count) * page;
  return m;
}

uint64_t usable_cores() {
  int n = 0;
  size_t size = sizeof n;
  if (::sysctlbyname("hw.activecpu", &n, &size, nullptr, 0) == 0 && n > 0)
    return static_cast<uint64_t>(n);
  unsigned c = std::thread::hardware_concurrency();
  return c ? c : 1;
}

#else

// Other POSIX hosts (and the portable build on Linux): sysconf's page counts.
HostMemory host_memory() {
  HostMemory m;
  long page = ::sysconf(_SC_PAGESIZE);
  long pages = ::sysconf(_SC_PHYS_PAGES);
  // sysconf gives -1 for a value it cannot tell, so both factors are checked before the casts
  // would turn that into a huge number.
  if (page > 0 && pages > 0) m.total = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
#ifdef _SC_AVPHYS_PAGES
  long free_pages = ::sysconf(_SC_AVPHYS_PAGES);
  if (page > 0 && free_pages > 0)
    m.available = static_cast<uint64_t>(free_pages) * static_cast<uint64_t>(page);
#endif
  return m;
}

uint64_t usable_cores() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return static_cast<uint64_t>(online);
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

#endif

std::string kernel_release() {
  struct utsname u;
  if (::uname(&u) != 0) return {};
  return u.release;
}

Result<std::string> executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With a size of 0 the call copies nothing and only stores the needed length, terminator
  // included.
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) return Error("Cannot find the running executable");
  // Cuts the string at the terminator, which would otherwise count as part of the path.
  path.resize(std::char_traits<char>::length(path.c_str()));
  return path;
#else
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return errno_error();
    // readlink neither terminates the text nor reports truncation, so a completely filled buffer
    // counts as cut off: 4096 bytes returned into 4096 means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#endif
}

}  // namespace cv::os
