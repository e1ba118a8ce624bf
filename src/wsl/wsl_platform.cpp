/*
 * Maps the platform interface onto the WSL helpers; steps that need no work on this host simply
 * report success.
 */
#include "wsl/wsl_platform.h"

#include "app_state.h"
#include "runtime/agent_archive_digest.h"
#include "runtime/config.h"
#include "runtime/install_script.h"
#include "wsl/wsl_runtime.h"

namespace cv {

Task<Status> WslPlatform::install_tooling(const AppState&) const { co_return Status{}; }

Task<Status> WslPlatform::start_runtime(const AppState& state, const Config&,
                                        const std::string& runtime_dir) const {
  // A failure here, including the request to restart Windows, returns before a keep-alive process
  // is spawned.
  CV_CO_TRY_STATUS(co_await prepare_wsl_distribution(state, runtime_dir));
  co_return co_await keep_wsl_alive(state);
}

OutsideCommand WslPlatform::install_command(const AppState& state, const Config& config,
                                            const std::string&) const {
  // The runtime directory is not needed, since the distribution is found by a name derived from
  // the data directory.
  return wsl_install_command(programs().wsl, state.fixed->data_dir, config.disk, embedded_agent_version(),
                             installation_identifier(state.fixed->agent_key));
}

Status WslPlatform::register_startup(const std::string&, const std::string&) const { return {}; }

// Can be repeated: a running keeper is left alone, an exited one replaced.
Task<Status> WslPlatform::keep_alive(const AppState& state) const { co_return co_await keep_wsl_alive(state); }

}  // namespace cv
