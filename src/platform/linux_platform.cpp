/*
 * Refuses the runtime steps that can report an error with one shared message, while start-up
 * registration and keep-alive succeed without doing anything.
 */
#include "platform/linux_platform.h"

namespace cv {

Status LinuxPlatform::runtime_supported() const { return Error(kLinuxHostMessage); }

Task<Status> LinuxPlatform::install_tooling(const AppState&) const { co_return Error(kLinuxHostMessage); }

Task<Status> LinuxPlatform::start_runtime(const AppState&, const Config&, const std::string&) const {
  co_return Error(kLinuxHostMessage);
}

// An OutsideCommand cannot carry an error, so this one has an empty program.
OutsideCommand LinuxPlatform::install_command(const AppState&, const Config&, const std::string&) const {
  return {};
}

Status LinuxPlatform::register_startup(const std::string&, const std::string&) const { return {}; }

Task<Status> LinuxPlatform::keep_alive(const AppState&) const { co_return Status{}; }

}  // namespace cv
