// The Linux host: no workload runtime is provisioned here (the service's own unit is
// registered by the `--register-startup` helper as root, not by the preparation).
#pragma once

#include "platform/platform.h"

namespace cv {

inline constexpr const char* kLinuxHostMessage =
    "This build provisions the workload runtime on macOS and Windows only.";

class LinuxPlatform : public Platform {
 public:
  using Platform::Platform;
  HostKind kind() const override { return HostKind::kLinux; }
  // kLinuxHostMessage.
  Status runtime_supported() const override;
  Task<Status> install_tooling(const AppState& state) const override;
  Task<Status> start_runtime(const AppState& state, const Config& config,
                             const std::string& runtime_dir) const override;
  OutsideCommand install_command(const AppState& state, const Config& config,
                                 const std::string& runtime_dir) const override;
  Status register_startup(const std::string& data_dir, const std::string& mode) const override;
  Task<Status> keep_alive(const AppState& state) const override;
  const char* os_name() const override { return "linux"; }
};

}  // namespace cv
