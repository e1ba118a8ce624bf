#include "wsl/wsl_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/platform.h"
#include "runtime/ensure_runtime.h"
#include "runtime/install_script.h"

namespace cv {
namespace {

OutsideCommand wsl_command(const std::string& wsl, std::vector<std::string> args) {
  return OutsideCommand{wsl, std::move(args), {}};
}

// A kept process counts as gone unless it is known to be still running; a state that
// cannot be read counts as an exit, so the caller starts a fresh one.
bool still_running(const Child& child) {
  if (child.pid() <= 0 || child.exited() || child.exit_fd() < 0) return false;
  return !child.exits_within(std::chrono::milliseconds(0));
}

Status write_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno_error();
  ::close(fd);
  return {};
}

}  // namespace

std::string wsl_distribution_name(const std::string& data_dir) {
  return "Corvantis-" + runtime_home_tag(data_dir);
}

Task<Status> prepare_wsl_distribution(const AppState& state, const std::string& runtime_dir) {
  const std::string name = wsl_distribution_name(state.fixed->data_dir);
  const std::string marker = state.fixed->data_dir + "/" + kWslRestartMarker;
  const std::string& wsl = state.fixed->platform->programs().wsl;
  CV_CO_TRY_STATUS(co_await set_runtime_step(state, kStepPreparingWsl));

  // The commands are named locals: GCC 12 miscompiles braced lists of literals
  // inside a co_await expression.
  OutsideCommand probe = wsl_command(wsl, {"--distribution", name, "--user", "root", "--exec", "true"});
  OutsideCommand status = wsl_command(wsl, {"--status"});
  OutsideCommand enable = wsl_command(wsl, {"--install", "--no-distribution"});
  OutsideCommand create = wsl_command(wsl, {"--install", kWslBaseDistribution, "--name", name,
                                            "--location", runtime_dir, "--no-launch"});
  // An existing distribution answers a trivial command; its failure is only the
  // signal to create it (the output stays in install.log).
  Status exists = co_await run_logged_install_command(std::move(probe), state.fixed->data_dir, std::nullopt);
  if (!exists) {
    Status enabled = co_await run_logged_install_command(std::move(status), state.fixed->data_dir, std::nullopt);
    if (!enabled) {
      Status installed =
          co_await run_logged_install_command(std::move(enable), state.fixed->data_dir, std::nullopt);
      CV_CO_TRY_STATUS(installed);
      // Enabling WSL takes effect only after Windows restarts; the marker turns this
      // run's failure into "restart" so the dashboard asks for exactly that.
      auto mark = [&marker] { return write_marker(marker); };
      CV_CO_TRY_STATUS(co_await run_blocking(std::move(mark)));
      co_return Error(kWslRestartMessage);
    }
    Status created = co_await run_logged_install_command(std::move(create), state.fixed->data_dir, std::nullopt);
    CV_CO_TRY_STATUS(created);
  }
  auto unmark = [&marker] {
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  };
  co_await run_blocking(std::move(unmark));
  co_return Status{};
}

Task<Status> keep_wsl_alive(const AppState& state) {
  auto& keeper = *state.wsl_keeper;
  AsyncMutex::Guard held = co_await keeper.lock.lock();
  auto it = keeper.entries.find(0);
  if (it != keeper.entries.end() && it->second && still_running(it->second->child)) co_return Status{};
  SpawnOptions o;
  o.argv = {state.fixed->platform->programs().wsl, "-d", wsl_distribution_name(state.fixed->data_dir), "-u", "root", "--exec",
            "sleep", "infinity"};
  o.in = StdioSpec::null();
  o.out = StdioSpec::null();
  o.err = StdioSpec::null();
  auto child = spawn(o);
  if (!child) co_return std::move(child).error();
  auto entry = std::make_shared<WslKeeper>();
  entry->child = std::move(*child);
  keeper.entries[0] = std::move(entry);
  co_return Status{};
}

OutsideCommand wsl_install_command(const std::string& wsl, const std::string& data_dir, uint32_t disk_gib,
                                   const std::string& agent_version,
                                   const std::string& installation) {
  std::vector<std::string> args = {"--distribution", wsl_distribution_name(data_dir), "--user",
                                   "root", "--exec", "bash", "-c"};
  for (auto& a : install_script_arguments(disk_gib, agent_version, installation))
    args.push_back(std::move(a));
  return wsl_command(wsl, std::move(args));
}

}  // namespace cv
