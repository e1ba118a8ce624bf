#include "runtime/ensure_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <limits>

#include "common/crypto.h"
#include "common/detached.h"
#include "common/file_io.h"
#include "common/limits.h"
#include "common/utf8.h"
#include "platform/platform.h"
#include "runtime/agent_archive.h"
#include "runtime/agent_archive_digest.h"
#include "runtime/agent_client.h"
#include "runtime/download.h"
#include "runtime/install_script.h"
#include "runtime/lima_definition.h"
#include "store/data_dir.h"
#include "store/database.h"
#include "store/jobs.h"
#include "store/settings.h"
#include "transport/port_transport.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

Error fs_error(const std::error_code& ec) { return Error(ec.message()); }

// Step 1: the registration runs again only when the recorded mode differs.
Task<Status> ensure_startup_registration(const AppState& state, const Config& config) {
  auto recorded = co_await load_setting(state.fixed->data_dir, "startup");
  if (!recorded) co_return std::move(recorded).error();
  // The result has two layers: the outer one tells whether the read succeeded, the inner one is
  // empty while no mode is recorded, so a first run goes on to register.
  if (*recorded && **recorded == config.mode) co_return Status{};
  auto job = [platform = state.fixed->platform, dir = state.fixed->data_dir, mode = config.mode]() -> Status {
    // An exception becomes an ordinary error here, so its text travels through prepare and
    // record_outcome into setting `step`.
    try {
      return platform->register_startup(dir, mode);
    } catch (const std::exception& e) {
      return Error(e.what());
    } catch (...) {
      return Error("The startup registration ended abnormally");
    }
  };
  // The registration may wait for the user to approve an administrator prompt.
  Status registered = co_await run_long(std::move(job));
  CV_CO_TRY_STATUS(registered);
  // Saved only after the registration succeeded; the other way round, a declined prompt would
  // count as done and the next run would skip it.
  co_return co_await save_setting(state.fixed->data_dir, "startup", config.mode);
}

}  // namespace

std::string limactl_program(const std::string& data_dir) {
  return data_dir + "/tools/" + kLimaVersion + "/bin/limactl";
}

// Step 3: Lima is installed once D/tools/2.3.0/bin/limactl exists; otherwise the
// verified archive is unpacked into a staging directory that replaces the (empty)
// version directory.
Task<Status> ensure_lima(const AppState& state) {
  CV_CO_TRY_STATUS(co_await set_runtime_step(state, kStepDownloadingLima));
  const std::string tools = state.fixed->data_dir + "/tools";
  const std::string version_dir = tools + "/" + kLimaVersion;
  // Creating the version directory here is why the test looks for limactl itself: the directory
  // alone proves nothing. Capturing by reference works because this coroutine's frame stays alive
  // while it awaits the job.
  auto look = [&]() -> Result<bool> {
    std::error_code ec;
    fs::create_directories(version_dir, ec);
    if (ec) return fs_error(ec);
    return fs::exists(limactl_program(state.fixed->data_dir), ec);
  };
  Result<bool> installed = co_await run_blocking(std::move(look));
  if (!installed) co_return std::move(installed).error();
  if (*installed) co_return Status{};

  const PinnedArtifact& lima = state.fixed->platform->releases().lima_x86_64;
  // The archive stays in the data directory, so a run that failed later finds it again and
  // downloads nothing while the digest still matches.
  auto archive = co_await download_verified(state.http_client, lima.url, state.fixed->data_dir,
                                            "lima.tar.gz", lima.sha256);
  if (!archive) co_return std::move(archive).error();
  // The version directory's last extension is replaced: 2.3.0 stages in 2.3.unpacking.
  const std::string staging = fs::path(version_dir).replace_extension("unpacking").string();
  auto make_staging = [&]() -> Status {
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return fs_error(ec);
    return {};
  };
  CV_CO_TRY_STATUS(co_await run_blocking(std::move(make_staging)));
  OutsideCommand tar{state.fixed->platform->programs().tar, {"-xzf", *archive, "-C", staging}, {}};
  CV_CO_TRY_STATUS(co_await run_logged_install_command(std::move(tar), state.fixed->data_dir, std::nullopt));
  // fs::remove deletes a directory only when it is empty, so a version directory with contents
  // makes this step fail instead of losing them. The rename stays within tools/, so limactl
  // appears under its final path in one move, after tar has finished. If the process ends between
  // the two calls, the next run finds no limactl and repeats the unpacking.
  auto replace = [&]() -> Status {
    std::error_code ec;
    fs::remove(version_dir, ec);
    if (ec) return fs_error(ec);
    fs::rename(staging, version_dir, ec);
    if (ec) return fs_error(ec);
    return {};
  };
  co_return co_await run_blocking(std::move(replace));
}

// Step 5: the same command starts a new instance from its definition or an
// existing one by name; an existing instance is never redefined.
Task<Status> start_vm(const AppState& state, const Config& config, const std::string& home) {
  OutsideCommand start{limactl_program(state.fixed->data_dir), {"start", "--tty=false"},
                       limactl_environment(home)};
  const std::string definition_path = state.fixed->data_dir + "/workloads.yaml";
  // Whether the instance exists, and its definition written when it does not.
  auto define = [&]() -> Result<bool> {
    std::error_code ec;
    // The instance's own lima.yaml decides, not the definition in the data directory, which is
    // merely the input for creating one. For an existing instance, changed memory or disk values
    // in `config` therefore have no effect here.
    if (fs::exists(home + "/" + kLimaInstance + "/lima.yaml", ec)) return true;
    LimaSizing sizing = lima_sizing(config.memory, config.disk, state.fixed->machine);
    CV_TRY_STATUS(write_file(definition_path,
                             lima_instance_definition(sizing, state.fixed->platform->releases()), 0666));
    return false;
  };
  Result<bool> existing = co_await run_blocking(std::move(define));
  if (!existing) co_return std::move(existing).error();
  // The arguments become "start --tty=false workloads" for an existing instance, and "start
  // --tty=false --name=workloads D/workloads.yaml" for a new one. The command gets no input, so
  // limactl must not stop to ask questions.
  if (*existing) {
    start.args.push_back(kLimaInstance);
  } else {
    start.args.push_back(std::string("--name=") + kLimaInstance);
    start.args.push_back(definition_path);
  }
  CV_CO_TRY_STATUS(co_await set_runtime_step(state, kStepStartingVm));
  co_return co_await run_logged_install_command(std::move(start), state.fixed->data_dir, std::nullopt);
}

OutsideCommand lima_install_command(const AppState& state, const Config& config,
                                    const std::string& home) {
  OutsideCommand install{limactl_program(state.fixed->data_dir),
                         {"shell", "--workdir=/", kLimaInstance, "sudo", "bash", "-c"},
                         limactl_environment(home)};
  // These go directly behind "-c", so bash takes the first of them as the command text and the
  // rest as $0, $1 and so on. Their order is part of the contract with the script.
  for (auto& a : install_script_arguments(config.disk, embedded_agent_version(),
                                          installation_identifier(state.fixed->agent_key)))
    install.args.push_back(std::move(a));
  return install;
}

namespace {

// Steps 8 and 9: wait for the agent, then learn its transport mode.
Task<Status> await_agent(const AppState& state) {
  const int attempts = limits().agent_ready_attempts;
  for (int i = 0;; ++i) {
    // The count is tested before each request: with 3 attempts there are three requests, each
    // followed by a pause, and the fourth pass returns the error.
    if (i == attempts) co_return Error(kAgentNotReadyMessage);
    auto reply = co_await agent_request(state, "GET", "/local/catalog");
    if (reply) co_return Status{};
    asio::steady_timer pause(co_await asio::this_coro::executor, limits().agent_ready_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Once the agent reports its transport mode, the loopback listeners follow it.
Task<Status> sync_port_transport_after_preparation(const AppState& state) {
  co_return co_await sync_port_transport(state);
}

Task<Status> record_transport_mode(const AppState& state) {
  auto reply = co_await agent_request(state, "GET", "/local/transport");
  if (!reply) co_return std::move(reply).error();
  // A reply that is no object, or whose "mode" is missing or not a string, counts as "none"; a
  // failed request ends the run instead.
  std::string mode = "none";
  if (reply->is_object()) {
    auto it = reply->find("mode");
    if (it != reply->end() && it->is_string()) mode = it->get<std::string>();
  }
  CV_CO_TRY_STATUS(co_await save_setting(state.fixed->data_dir, "portTransport", mode));
  co_return co_await sync_port_transport_after_preparation(state);
}

Task<Status> prepare(const AppState& state, const Config& config) {
  const Platform& platform = *state.fixed->platform;
  CV_CO_TRY_STATUS(platform.runtime_supported());
  CV_CO_TRY_STATUS(co_await ensure_startup_registration(state, config));

  auto answering = co_await agent_request(state, "GET", "/local/catalog");
  // A failed probe is not an error of the run; it means that the runtime has to be brought up, and
  // its text is dropped.
  if (!answering) {
    CV_CO_TRY_STATUS(co_await platform.install_tooling(state));
    auto make_home = [&]() -> Result<std::string> {
      std::string home = CV_TRY(lima_home(state.fixed->data_dir, config));
      CV_TRY_STATUS(prepare_data_dir(home));
      return home;
    };
    auto home = co_await run_blocking(std::move(make_home));
    if (!home) co_return std::move(home).error();
    // The VM has to be up before the install command runs, since on Lima that command is a shell
    // inside the instance.
    CV_CO_TRY_STATUS(co_await platform.start_runtime(state, config, *home));
    OutsideCommand install = platform.install_command(state, config, *home);
    CV_CO_TRY_STATUS(co_await set_runtime_step(state, kStepInstalling));
    std::string input = install_script_input(state.fixed->agent_key, embedded_agent_archive());
    CV_CO_TRY_STATUS(
        co_await run_logged_install_command(std::move(install), state.fixed->data_dir, std::move(input)));
    CV_CO_TRY_STATUS(co_await await_agent(state));
  }
  co_return co_await record_transport_mode(state);
}

// Whether all of `values` landed in one transaction (none of them when not).
bool put_settings_together(Db& db, const std::vector<SettingValue>& values) {
  auto tx = Transaction::begin(db);
  if (!tx) return false;
  for (const auto& [key, value] : values)
    if (!put_setting(db, key, value)) return false;
  return tx->commit().ok();
}

// The step and the runtime state land together, the step first: whoever sees the
// run's end in "runtime" reads this run's step, never the previous run's. Should the
// transaction fail, each write on its own is still better than none: nothing is left
// to report a failure to.
Task<void> record_outcome(const AppState& state, const Status& outcome) {
  auto record = [&](Db& db) -> Status {
    std::vector<SettingValue> values;
    if (outcome) {
      values = {{"step", kStepReady}, {"runtime", "ready"}};
    } else {
      std::error_code ec;
      // A failed look at the marker reads as "no marker", so the state then becomes "error".
      bool restart = fs::exists(state.fixed->data_dir + "/" + kWslRestartMarker, ec);
      values = {{"step", outcome.error().joined(": ")}, {"runtime", restart ? "restart" : "error"}};
    }
    // The separate writes keep the step first as well. Their results are ignored, and one that
    // fails does not hold back the next.
    if (!put_settings_together(db, values))
      for (const auto& [key, value] : values) (void)put_setting(db, key, value);
    return {};
  };
  (void)co_await with_db(state.fixed->data_dir, record);
}

}  // namespace

std::string runtime_home_tag(const std::string& data_dir) {
  // The path is hashed as spelled, so "/srv/d" and "/srv/d/" get different tags. Changing the
  // input or the length of 10 would point existing installations at a new, empty home.
  return sha256_hex(utf8_lossy(data_dir)).substr(0, 10);
}

Result<std::string> lima_home(const std::string& data_dir, const Config& config) {
  std::string base = config.location;
  if (base.empty()) {
    std::string home = user_home_directory();
    if (home.empty()) return Error(kHomeMissingMessage);
    base = (fs::path(home) / ".corvantis-local").string();
  }
  // With location "/vol" and tag "0123456789" the home is "/vol/0123456789", so data directories
  // that share a location still get separate homes.
  return (fs::path(base) / runtime_home_tag(data_dir)).string();
}

std::vector<std::pair<std::string, std::string>> limactl_environment(const std::string& home) {
  // LIMA_HOME must be the same for "start" and "shell", or the shell would look for the instance
  // elsewhere. "false" makes Lima forward ports through its guest agent's gRPC channel instead of
  // SSH. The fixed PATH makes program lookup independent of how the service was started.
  return {{"LIMA_HOME", home}, {"LIMA_SSH_PORT_FORWARDER", "false"}, {"PATH", kLimactlSearchPath}};
}

Task<void> ensure_runtime(AppState state, Config config, AsyncMutex::Guard guard) {
  // A preparation that throws still ends as a failed step, never as a run that
  // shows "installing" for ever.
  std::optional<Status> outcome;
  try {
    outcome.emplace(co_await prepare(state, config));
  } catch (...) {
    outcome.emplace(Error(describe_exception(std::current_exception())));
  }
  co_await record_outcome(state, *outcome);
  guard.release();
}

}  // namespace cv
