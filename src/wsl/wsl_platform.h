// The Windows host: the workload runtime is a private WSL distribution (see
// wsl_runtime.h), kept running while the service lives. Windows has no startup
// registration in this build, so the chosen mode is only recorded.
#pragma once

#include "platform/platform.h"

namespace cv {

class WslPlatform : public Platform {
 public:
  using Platform::Platform;
  HostKind kind() const override { return HostKind::kWsl; }
  Status runtime_supported() const override { return {}; }
  // Nothing: wsl.exe comes with Windows.
  Task<Status> install_tooling(const AppState& state) const override;
  // Creates the distribution when needed, then starts the keep-alive process.
  Task<Status> start_runtime(const AppState& state, const Config& config,
                             const std::string& runtime_dir) const override;
  OutsideCommand install_command(const AppState& state, const Config& config,
                                 const std::string& runtime_dir) const override;
  Status register_startup(const std::string& data_dir, const std::string& mode) const override;
  Task<Status> keep_alive(const AppState& state) const override;
  const char* os_name() const override { return "linux"; }
};

}  // namespace cv
