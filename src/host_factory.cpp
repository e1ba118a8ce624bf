/*
 * Turns a host kind into a new shared, read-only platform object, moving the options into the one
 * constructor that runs.
 */
#include "host_factory.h"

#include "macos/macos_platform.h"
#include "platform/linux_platform.h"
#include "wsl/wsl_platform.h"

namespace cv {

std::shared_ptr<const Platform> make_platform(HostKind kind, PlatformOptions options) {
  switch (kind) {
    case HostKind::kMacos:
      return std::make_shared<MacosPlatform>(std::move(options));
    case HostKind::kWsl:
      return std::make_shared<WslPlatform>(std::move(options));
    // Leaves the switch for the return below, so every path yields a platform.
    case HostKind::kLinux:
      break;
  }
  return std::make_shared<LinuxPlatform>(std::move(options));
}

std::shared_ptr<const Platform> make_host_platform() { return make_platform(detect_host_kind()); }

}  // namespace cv
