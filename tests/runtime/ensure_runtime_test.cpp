// The runtime preparation end to end on the macOS and Windows roads, through the
// platform seam: a fake limactl (or wsl.exe) records its arguments, environment and
// standard input, and its install command starts the real workload agent on the
// agent port against the test's own container engine. This program runs in a
// network namespace of its own, so the fixed port is private to it.
#include "runtime/ensure_runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/limits.h"
#include "host_factory.h"
#include "platform/linux_platform.h"
#include "runtime/agent_archive.h"
#include "runtime/agent_archive_digest.h"
#include "runtime/agent_client.h"
#include "runtime/install_script.h"
#include "runtime/lima_definition.h"
#include "startup_task.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/await_task.h"
#include "support/engine_fixture.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"
#include "wsl/wsl_runtime.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

class PrivateNetwork : public test::PrivateNetwork {
 public:
  void SetUp() override {
    // As the service does: a child that exits without reading its input must not
    // end this process.
    ::signal(SIGPIPE, SIG_IGN);
    test::PrivateNetwork::SetUp();
  }
};
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const std::string kKey = "9a0c3b8e9a1d2c4b6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f";
const std::string kAgentBin = std::string(CORVANTIS_BINARY_DIR) + "/agent/corvantis-agent";
const char kDiskLine[] = "Free at least 4 GiB on the workload disk.";

void write_script(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/bash\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The shell lines that start the real agent in the background as the VM would,
// on the agent port, with the credential from the first line of the recorded input
// `stdin_file`, against the fixture's engine.
std::string start_agent_lines(const std::string& rec, const std::string& stdin_file,
                              const std::string& docker_socket) {
  return "token=$(head -n1 " + stdin_file + ")\n"
         "mkdir -p " + rec + "/agent-state " + rec + "/agent-backups\n"
         "env -i AGENT_TOKEN=\"$token\" AGENT_HOST=127.0.0.1 AGENT_PORT=18742 CORVANTIS_EDITION=local "
         "CORVANTIS_LOCAL_TRANSPORT=udp AGENT_STATE_DIR=" + rec + "/agent-state BACKUPS_DIR=" + rec +
         "/agent-backups DOCKER_SOCKET=" + docker_socket + " PATH=/usr/bin:/bin setsid " + kAgentBin +
         " >" + rec + "/agent.log 2>&1 </dev/null &\n"
         "echo $! > " + rec + "/agent.pid\n";
}

// The common part of both fakes: call-N.args (NUL-separated), call-N.env. The
// count is taken under a lock, since the WSL keeper runs beside the install.
std::string recorder_lines(const std::string& rec) {
  return "R=" + rec + "\n"
         "{ flock 9; n=$(cat $R/count 2>/dev/null || echo 0); n=$((n+1))\n"
         "printf '%s\\0' \"$@\" > $R/call-$n.args\n"
         "printf 'LIMA_HOME=%s\\nLIMA_SSH_PORT_FORWARDER=%s\\nPATH=%s\\n' \"$LIMA_HOME\" "
         "\"$LIMA_SSH_PORT_FORWARDER\" \"$PATH\" > $R/call-$n.env\n"
         "echo $n > $R/count; } 9>$R/count.lock\n";
}

// A scripted agent with this installation's proof: the catalog is empty and the
// transport reply is `transport`.
test::ScriptedHttpServer::Script honest_agent(std::string transport) {
  return [transport](const test::ScriptedRequest& req) -> test::ScriptedResponse {
    if (req.target.rfind("/local/identity/", 0) == 0)
      return {200, {}, hmac_sha256_hex(kKey, std::string(kAgentIdentityPrefix) + req.target.substr(16))};
    if (req.target == "/local/transport") return {200, {{"Content-Type", "application/json"}}, transport};
    return {200, {{"Content-Type", "application/json"}}, "[]"};
  };
}

class EnsureRuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto engine = test::EngineFixture::get();
    ASSERT_TRUE(engine) << engine.error().joined();
    socket_ = (*engine)->socket_path();
  }

  void SetUp() override {
    ASSERT_EQ(::access(kAgentBin.c_str(), X_OK), 0) << kAgentBin << " is not built";
    ASSERT_FALSE(socket_.empty());
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.file("home").c_str(), 1);
    ::mkdir(dir_.file("home").c_str(), 0700);
    // Any download attempt would fail: the Lima runtime is placed by the tests.
    options_.table.releases.lima_x86_64.url = "http://127.0.0.1:9/lima.tar.gz";
    use_platform(HostKind::kMacos);
    data_ = dir_.file("data");
    rec_ = dir_.file("rec");
    ::mkdir(data_.c_str(), 0700);
    ::mkdir(rec_.c_str(), 0700);
    ASSERT_TRUE(init_database(data_));
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    state_.http_client = *client;
    state_.setup().agent_key = kKey;
    state_.setup().data_dir = data_;
    state_.setup().machine = JsonMap{{"cores", 16}, {"memory", 16384}};
    config_ = Config{"desktop", 4096, 24, dir_.file("vm base")};
  }

  void TearDown() override {
    stop_agent();
    {
      auto& keeper = *state_.wsl_keeper;
      for (auto& [k, v] : keeper.entries) {
        v->child.kill(SIGKILL);
        (void)v->child.wait_blocking();
      }
      keeper.entries.clear();
    }
    mutable_limits() = Limits{};
    ::setenv("HOME", saved_home_.c_str(), 1);
  }

  // The service's platform for `kind`, with the fixture's table.
  void use_platform(HostKind kind) { state_.setup().platform = make_platform(kind, options_); }

  // The agent started by a fake install, stopped and its port freed.
  void stop_agent() {
    std::string pid = test::read_file(rec_ + "/agent.pid");
    if (pid.empty()) return;
    pid_t p = static_cast<pid_t>(std::stol(pid));
    ::kill(p, SIGKILL);
    for (int i = 0; i < 200 && ::kill(p, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::unlink((rec_ + "/agent.pid").c_str());
  }

  std::string limactl() const { return data_ + "/tools/2.3.0/bin/limactl"; }

  // The fake limactl: `start` succeeds (and keeps Lima's copy of a new definition),
  // `shell` records its input and starts the agent unless told otherwise by the
  // files fail-start, fail-install or no-agent in the record directory.
  void place_fake_limactl() {
    fs::create_directories(data_ + "/tools/2.3.0/bin");
    write_script(limactl(),
                 recorder_lines(rec_) +
                     "case \"$1\" in\n"
                     "start)\n"
                     "  [ -e $R/fail-start ] && { echo 'limactl: start failed'; exit 1; }\n"
                     "  for a in \"$@\"; do [ \"$a\" = --name=workloads ] && { mkdir -p \"$LIMA_HOME/workloads\"; "
                     "cp \"${@: -1}\" \"$LIMA_HOME/workloads/lima.yaml\"; }; done\n"
                     "  echo 'VM started'; exit 0;;\n"
                     "shell)\n"
                     "  cat > $R/call-$n.stdin\n"
                     "  [ -e $R/fail-install ] && { echo '" + std::string(kDiskLine) + "'; exit 1; }\n"
                     "  [ -e $R/no-agent ] && exit 0\n" +
                     start_agent_lines(rec_, "$R/call-$n.stdin", socket_) +
                     "  exit 0;;\n"
                     "esac\n"
                     "exit 2\n");
  }

  void touch(const std::string& name) { std::ofstream(rec_ + "/" + name) << ""; }

  int calls() const {
    std::string n = test::read_file(rec_ + "/count");
    return n.empty() ? 0 : std::stoi(n);
  }
  std::vector<std::string> args_of(int n) const {
    return split_nul(test::read_file(rec_ + "/call-" + std::to_string(n) + ".args"));
  }
  std::string env_of(int n) const { return test::read_file(rec_ + "/call-" + std::to_string(n) + ".env"); }
  std::string stdin_of(int n) const {
    return test::read_file(rec_ + "/call-" + std::to_string(n) + ".stdin");
  }

  std::string setting(const std::string& key) {
    auto v = get_setting(data_, key);
    EXPECT_TRUE(v);
    return v && *v ? **v : std::string("(unset)");
  }

  // One whole preparation; afterwards the install lock must be free again.
  void run_preparation() {
    AsyncMutex::Guard guard = state_.locks.install_lock->try_lock();
    ASSERT_TRUE(guard.owns());
    auto whole = [](AppState s, Config c, AsyncMutex::Guard g) -> Task<int> {
      co_await ensure_runtime(std::move(s), std::move(c), std::move(g));
      co_return 0;
    };
    test::await_task(rt_, whole(state_, config_, std::move(guard)));
    AsyncMutex::Guard after = state_.locks.install_lock->try_lock();
    EXPECT_TRUE(after.owns()) << "the preparation kept the install lock";
  }

  std::string lima_home_dir() const { return config_.location + "/" + runtime_home_tag(data_); }

  std::vector<std::string> expected_shell_args() const {
    std::vector<std::string> a = {"shell", "--workdir=/", "workloads", "sudo", "bash", "-c"};
    for (auto& s : install_script_arguments(24, embedded_agent_version(), installation_identifier(kKey)))
      a.push_back(s);
    return a;
  }

  static inline std::string socket_;
  test::TempDir dir_;
  Runtime rt_;
  AppState state_ = make_app_state(rt_.executor());
  Config config_;
  std::string data_, rec_, saved_home_;
  PlatformOptions options_;
};

TEST_F(EnsureRuntimeTest, FirstRunDefinesStartsAndInstallsThenASecondRunReusesTheInstance) {
  place_fake_limactl();
  ASSERT_FALSE(fs::exists(data_ + "/lima.tar.gz"));
  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step") << test::read_file(data_ + "/install.log");
  EXPECT_EQ(setting("step"), "Workload engine ready");
  EXPECT_EQ(setting("portTransport"), "udp");
  EXPECT_EQ(setting("startup"), "desktop");
  // The desktop registration wrote the user's launchd job.
  EXPECT_TRUE(fs::exists(dir_.file("home") + "/Library/LaunchAgents/dev.corvantis.local.plist"));

  ASSERT_EQ(calls(), 2);
  const std::string yaml = data_ + "/workloads.yaml";
  EXPECT_EQ(args_of(1), (std::vector<std::string>{"start", "--tty=false", "--name=workloads", yaml}));
  EXPECT_EQ(args_of(2), expected_shell_args());
  const std::string env = "LIMA_HOME=" + lima_home_dir() +
                          "\nLIMA_SSH_PORT_FORWARDER=false\nPATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin\n";
  EXPECT_EQ(env_of(1), env);
  EXPECT_EQ(env_of(2), env);
  EXPECT_EQ(stdin_of(2), install_script_input(kKey, embedded_agent_archive()));
  {
    // The credential's line, then the archive as one base64 line.
    std::string input = stdin_of(2);
    ASSERT_EQ(input.substr(0, 65), kKey + "\n");
    ASSERT_EQ(input.back(), '\n');
    std::string encoded = input.substr(65, input.size() - 66);
    EXPECT_EQ(encoded.find('\n'), std::string::npos);
    EXPECT_EQ(base64_decode(encoded), std::string(embedded_agent_archive()));
  }

  std::string definition = test::read_file(yaml);
  EXPECT_EQ(definition, lima_instance_definition(LimaSizing{4864, 36, 4}, options_.table.releases));
  EXPECT_NE(definition.find("memory: 4864MiB"), std::string::npos);
  EXPECT_NE(definition.find("disk: 36GiB"), std::string::npos);
  EXPECT_NE(definition.find("cpus: 4"), std::string::npos);
  EXPECT_TRUE(fs::exists(lima_home_dir() + "/.corvantis-local-dir"));
  EXPECT_EQ(test::file_mode(lima_home_dir()), 0700);

  // The VM keeps its definition: a second run (the agent gone, say after a reboot)
  // starts the instance by name, writes no definition, and installs again.
  stop_agent();
  ::unlink(yaml.c_str());
  config_.mode = "desktop";
  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step");
  ASSERT_EQ(calls(), 4);
  EXPECT_EQ(args_of(3), (std::vector<std::string>{"start", "--tty=false", "workloads"}));
  EXPECT_EQ(args_of(4), expected_shell_args());
  EXPECT_FALSE(fs::exists(yaml));
}

TEST_F(EnsureRuntimeTest, AnAgentAlreadyAnsweringSkipsTheVmAndTheInstall) {
  place_fake_limactl();
  // Start the agent as a finished installation left it, with our credential.
  std::ofstream(rec_ + "/key") << kKey << "\n";
  SpawnOptions o;
  o.argv = {"/bin/bash", "-c", start_agent_lines(rec_, rec_ + "/key", socket_)};
  auto started = run_command(o);
  ASSERT_TRUE(started && started->status == 0);
  Status up = Error("not tried");
  for (int i = 0; i < 200 && !up; ++i) {
    up = test::await_task(rt_, probe_agent_identity(state_));
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(up) << up.error().joined() << test::read_file(rec_ + "/agent.log");
  test::set_setting(data_, "startup", "desktop");
  test::set_setting(data_, "step", "Starting the workload engine");

  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step");
  EXPECT_EQ(setting("step"), "Workload engine ready");
  EXPECT_EQ(setting("portTransport"), "udp");
  EXPECT_EQ(calls(), 0);
  EXPECT_FALSE(fs::exists(data_ + "/install.log"));
  // An unchanged mode does not register again.
  EXPECT_FALSE(fs::exists(dir_.file("home") + "/Library"));
}

// The transport reply of an agent that already answers decides `portTransport`; a
// failing transport request fails the run.
TEST_F(EnsureRuntimeTest, TransportReplyDecidesThePortTransport) {
  struct Case {
    int status;
    std::string body;
    std::string runtime;
    std::string transport;
    std::string step;
  };
  const std::vector<Case> cases = {
      {200, R"({"mode":"all"})", "ready", "all", "Workload engine ready"},
      {200, R"({})", "ready", "none", "Workload engine ready"},
      {200, R"({"mode":5})", "ready", "none", "Workload engine ready"},
      {200, R"([])", "ready", "none", "Workload engine ready"},
      {500, R"({"error":"transport unknown"})", "error", "(unset)", "transport unknown"},
  };
  test::set_setting(data_, "startup", "desktop");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(open_database(data_) && [&] {
      auto db = open_database(data_);
      return db->exec("DELETE FROM settings WHERE key IN ('portTransport','runtime','step')").ok();
    }());
    test::ScriptedHttpServer agent(
        [&](const test::ScriptedRequest& req) -> test::ScriptedResponse {
          if (req.target.rfind("/local/identity/", 0) == 0)
            return {200, {}, hmac_sha256_hex(kKey, std::string(kAgentIdentityPrefix) + req.target.substr(16))};
          if (req.target == "/local/transport") return {c.status, {{"Content-Type", "application/json"}}, c.body};
          return {200, {{"Content-Type", "application/json"}}, "[]"};
        },
        kAgentPort);
    run_preparation();
    EXPECT_EQ(setting("runtime"), c.runtime);
    EXPECT_EQ(setting("portTransport"), c.transport);
    EXPECT_EQ(setting("step"), c.step);
  }
  EXPECT_EQ(calls(), 0);
}

TEST_F(EnsureRuntimeTest, AFailingInstallLineStopsWithTheLogTail) {
  place_fake_limactl();
  touch("fail-install");
  test::set_setting(data_, "startup", "desktop");
  run_preparation();
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), std::string("Installation stopped. VM started\n") + kDiskLine + "\n");
  EXPECT_EQ(calls(), 2);
}

TEST_F(EnsureRuntimeTest, AFailingVmStartEndsTheRunBeforeTheInstall) {
  place_fake_limactl();
  touch("fail-start");
  test::set_setting(data_, "startup", "desktop");
  run_preparation();
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), "Installation stopped. limactl: start failed\n");
  EXPECT_EQ(calls(), 1);
}

// Forty probes, each refused at the identity proof, then the fixed text; with the
// restart marker present the outcome is "restart".
TEST_F(EnsureRuntimeTest, AnAgentThatNeverBecomesReadyEndsAfterFortyProbes) {
  mutable_limits().agent_ready_interval = std::chrono::milliseconds(5);
  place_fake_limactl();
  touch("no-agent");
  test::set_setting(data_, "startup", "desktop");
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "with marker" : "without marker");
    if (marker) std::ofstream(data_ + "/wsl-restart.pending") << "";
    test::ScriptedHttpServer foreign(
        [](const test::ScriptedRequest&) { return test::ScriptedResponse{200, {}, std::string(64, '0')}; },
        kAgentPort);
    run_preparation();
    EXPECT_EQ(setting("runtime"), marker ? "restart" : "error");
    EXPECT_EQ(setting("step"), "The private agent did not become ready. Check the installation log and retry.");
    // One shortcut request, then the forty probes; none got past the proof.
    EXPECT_EQ(foreign.request_count(), 41u);
  }
}

TEST_F(EnsureRuntimeTest, ALeftoverVersionDirectoryWithoutLimactlFailsTheUnpack) {
  // A loopback release host serving a real archive whose digest is pinned.
  test::TempDir src;
  fs::create_directories(src.path() + "/bin");
  write_script(src.path() + "/bin/limactl", "exit 0\n");
  SpawnOptions tar;
  tar.argv = {"/usr/bin/tar", "-czf", dir_.file("lima.tgz"), "-C", src.path(), "bin"};
  auto packed = run_command(tar);
  ASSERT_TRUE(packed && packed->status == 0);
  std::string archive = test::read_file(dir_.file("lima.tgz"));
  test::ScriptedHttpServer host(
      [&](const test::ScriptedRequest&) { return test::ScriptedResponse{200, {}, archive}; });
  options_.table.releases.lima_x86_64 = PinnedArtifact{host.url("/lima.tar.gz"), sha256_hex(archive)};
  use_platform(HostKind::kMacos);
  test::set_setting(data_, "startup", "desktop");
  mutable_limits().agent_ready_interval = std::chrono::milliseconds(5);

  fs::create_directories(data_ + "/tools/2.3.0/share");
  run_preparation();
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_NE(setting("step").find("Directory not empty"), std::string::npos) << setting("step");
  // The archive was verified and kept; the staging directory holds the unpacked release.
  EXPECT_EQ(test::read_file(data_ + "/lima.tar.gz"), archive);
  EXPECT_TRUE(fs::exists(data_ + "/tools/2.3.unpacking/bin/limactl"));

  // Once the leftover is gone the same archive is reused (no second request) and the
  // unpacked release replaces the version directory.
  fs::remove_all(data_ + "/tools/2.3.0/share");
  run_preparation();
  EXPECT_EQ(host.request_count(), 1u);
  EXPECT_TRUE(fs::exists(data_ + "/tools/2.3.0/bin/limactl"));
  EXPECT_FALSE(fs::exists(data_ + "/tools/2.3.unpacking"));
  // That limactl succeeds at everything but starts no agent.
  EXPECT_EQ(setting("step"), "The private agent did not become ready. Check the installation log and retry.");
}

// A changed start mode registers again and records the new mode.
TEST_F(EnsureRuntimeTest, AChangedModeRegistersAgain) {
  test::set_setting(data_, "startup", "server");
  test::ScriptedHttpServer agent(honest_agent(R"({"mode":"none"})"), kAgentPort);
  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step");
  EXPECT_EQ(setting("startup"), "desktop");
  EXPECT_TRUE(fs::exists(dir_.file("home") + "/Library/LaunchAgents/dev.corvantis.local.plist"));
}

// Start-up phase 2: an interrupted installation is resumed only with a valid
// configuration and `runtime` "installing" or "restart"; with the start-engine flag
// an answering agent makes it "ready" without a preparation.
TEST_F(EnsureRuntimeTest, StartupResumesAnInterruptedInstallation) {
  place_fake_limactl();
  test::set_setting(data_, "startup", "desktop");
  const std::string config = config_json(config_);
  struct Case {
    std::string name;
    std::string config;  // "" : none stored
    std::string runtime;
    bool flag;
    bool agent;  // a scripted agent answers
    std::string runtime_after;
    std::string step_after;
    int limactl_calls;
  };
  const std::vector<Case> cases = {
      {"no configuration", "", "installing", false, false, "installing", "(unset)", 0},
      {"configuration that does not parse", R"({"mode":"desktop"})", "installing", false, false, "installing",
       "(unset)", 0},
      {"runtime error waits for the owner", config, "error", false, false, "error", "(unset)", 0},
      {"engine running at start", config, "installing", true, true, "ready", "Workload engine ready", 0},
      {"interrupted, agent answers the shortcut", config, "restart", false, true, "ready",
       "Workload engine ready", 0},
      {"engine stopped at start", config, "installing", true, false, "ready", "Workload engine ready", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stop_agent();
    {
      auto db = open_database(data_);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->exec("DELETE FROM settings WHERE key IN ('config','runtime','step')"));
    }
    ::unlink((rec_ + "/count").c_str());
    if (!c.config.empty()) test::set_setting(data_, "config", c.config);
    test::set_setting(data_, "runtime", c.runtime);
    std::optional<test::ScriptedHttpServer> agent;
    if (c.agent) agent.emplace(honest_agent(R"({"mode":"udp"})"), kAgentPort);
    auto whole = [](AppState s, bool flag) -> Task<int> {
      co_await run_startup_reconciliation(std::move(s), flag);
      co_return 0;
    };
    test::await_task(rt_, whole(state_, c.flag));
    EXPECT_EQ(setting("runtime"), c.runtime_after);
    EXPECT_EQ(setting("step"), c.step_after);
    EXPECT_EQ(calls(), c.limactl_calls);
    EXPECT_TRUE(state_.locks.install_lock->try_lock().owns());
  }
}

TEST_F(EnsureRuntimeTest, ALinuxHostEndsAtOnceWithAPlainStep) {
  use_platform(HostKind::kLinux);
  place_fake_limactl();
  run_preparation();
  EXPECT_EQ(setting("runtime"), "error");
  EXPECT_EQ(setting("step"), kLinuxHostMessage);
  EXPECT_EQ(setting("startup"), "(unset)");
  EXPECT_EQ(calls(), 0);
}

// The Windows variant: a fake wsl.exe that knows no distribution at first.
class WslRuntimeTest : public EnsureRuntimeTest {
 protected:
  void SetUp() override {
    EnsureRuntimeTest::SetUp();
    options_.table.programs.wsl = rec_ + "/wsl.exe";
    use_platform(HostKind::kWsl);
    write_script(options_.table.programs.wsl,
                 recorder_lines(rec_) +
                     "case \"$*\" in\n"
                     "'--distribution '*' --user root --exec true') [ -e $R/distro ] && exit 0; "
                     "echo 'There is no distribution with the supplied name.'; exit 1;;\n"
                     "'--status') [ -e $R/no-wsl ] && { echo 'WSL is not enabled.'; exit 1; }; exit 0;;\n"
                     "'--install --no-distribution') echo 'Enabled. Restart needed.'; exit 0;;\n"
                     "'--install '*) touch $R/distro; exit 0;;\n"
                     "'-d '*' -u root --exec sleep infinity') exec sleep infinity;;\n"
                     "'--distribution '*' --user root --exec bash -c '*)\n"
                     "  cat > $R/call-$n.stdin\n" +
                     start_agent_lines(rec_, "$R/call-$n.stdin", socket_) +
                     "  exit 0;;\n"
                     "esac\n"
                     "exit 2\n");
    test::set_setting(data_, "startup", "desktop");
  }
  std::string name() const { return "Corvantis-" + runtime_home_tag(data_); }
};

TEST_F(WslRuntimeTest, CreatesTheDistributionKeepsItAliveAndInstalls) {
  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step") << test::read_file(data_ + "/install.log");
  EXPECT_EQ(setting("step"), "Workload engine ready");
  EXPECT_EQ(setting("portTransport"), "udp");
  ASSERT_EQ(calls(), 5);
  EXPECT_EQ(args_of(1), (std::vector<std::string>{"--distribution", name(), "--user", "root", "--exec", "true"}));
  EXPECT_EQ(args_of(2), (std::vector<std::string>{"--status"}));
  EXPECT_EQ(args_of(3), (std::vector<std::string>{"--install", "Ubuntu-24.04", "--name", name(), "--location",
                                                  lima_home_dir(), "--no-launch"}));
  // The keeper runs beside the install, so either may have recorded first.
  const std::vector<std::string> keeper = {"-d", name(), "-u", "root", "--exec", "sleep", "infinity"};
  const int keeper_call = args_of(4) == keeper ? 4 : 5;
  const int install_call = 9 - keeper_call;
  EXPECT_EQ(args_of(keeper_call), keeper);
  std::vector<std::string> install = {"--distribution", name(), "--user", "root", "--exec", "bash", "-c"};
  for (auto& s : install_script_arguments(24, embedded_agent_version(), installation_identifier(kKey)))
    install.push_back(s);
  EXPECT_EQ(args_of(install_call), install);
  EXPECT_EQ(stdin_of(install_call), install_script_input(kKey, embedded_agent_archive()));
  EXPECT_EQ(name().size(), 20u);

  // The kept process still runs, so keeping alive again starts nothing new; once it
  // has gone, a fresh one is started.
  ASSERT_TRUE(test::await_task(rt_, keep_wsl_alive(state_)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(calls(), 5);
  {
    auto& entry = state_.wsl_keeper->entries.at(0);
    entry->child.kill(SIGKILL);
    (void)entry->child.wait_blocking();
  }
  ASSERT_TRUE(test::await_task(rt_, keep_wsl_alive(state_)));
  // The new keeper records its call once it has started.
  for (int i = 0; i < 200 && calls() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls(), 6);
  EXPECT_EQ(args_of(6), keeper);
}

TEST_F(WslRuntimeTest, WslNotEnabledYetAsksForARestart) {
  touch("no-wsl");
  run_preparation();
  EXPECT_EQ(setting("runtime"), "restart");
  EXPECT_EQ(setting("step"), kWslRestartMessage);
  EXPECT_TRUE(fs::exists(data_ + "/wsl-restart.pending"));
  EXPECT_EQ(args_of(3), (std::vector<std::string>{"--install", "--no-distribution"}));

  // After the restart WSL works: the distribution is created and the marker goes.
  ::unlink((rec_ + "/no-wsl").c_str());
  run_preparation();
  EXPECT_EQ(setting("runtime"), "ready") << setting("step");
  EXPECT_FALSE(fs::exists(data_ + "/wsl-restart.pending"));
}

}  // namespace
}  // namespace cv
