#include "platform/platform.h"

#include <atomic>
#include <cctype>

#include "common/os/host_facts.h"

namespace cv {
namespace {

HostKind detect() {
#if defined(__APPLE__)
  return HostKind::kMacos;
#else
  std::string release = os::kernel_release();
  for (auto& c : release) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return release.find("microsoft") != std::string::npos ? HostKind::kWsl : HostKind::kLinux;
#endif
}

std::atomic<int> g_override{-1};
ProgramPaths g_paths;

}  // namespace

HostKind host_kind() {
  int o = g_override.load();
  if (o >= 0) return static_cast<HostKind>(o);
  static const HostKind detected = detect();
  return detected;
}

void set_host_kind_for_tests(HostKind kind) { g_override.store(static_cast<int>(kind)); }

const char* built_os_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

const char* built_arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

const ProgramPaths& programs() { return g_paths; }
ProgramPaths& mutable_programs() { return g_paths; }

}  // namespace cv
