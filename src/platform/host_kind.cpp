/*
 * Tells the host kind from the build target and, off macOS, from the kernel release text.
 */
#include "platform/host_kind.h"

#include <cctype>
#include <string>

#include "common/os/host_facts.h"

namespace cv {
namespace {

HostKind detect() {
#if defined(__APPLE__)
  return HostKind::kMacos;
#else
  std::string release = os::kernel_release();
  // Lower-casing first lets "5.15.0-Microsoft" and "5.15.0-microsoft-standard" both count as WSL.
  for (auto& c : release) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return release.find("microsoft") != std::string::npos ? HostKind::kWsl : HostKind::kLinux;
#endif
}

}  // namespace

HostKind detect_host_kind() {
  // Initialized on the first call, even when several threads race for it.
  static const HostKind detected = detect();
  return detected;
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

}  // namespace cv
