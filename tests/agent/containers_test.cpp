// Project containers against a real engine (tests/support/engine_fixture.h): a full
// static-site project from creation to removal, readiness, port publication,
// refusals that must leave the engine untouched, and ownership.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>


#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/secrets.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "support/await_task.h"
#include "support/engine_fixture.h"
#include "support/engine_interposer.h"

namespace cv::agent {
namespace {

using namespace std::chrono_literals;

// Drives project containers through a real container engine and checks the outcome mostly from the
// engine's own side. A plan starts as JSON, is checked by parse_create_project_request and goes to
// ProjectContainers, whose coroutines run() brings to their end on one shared runtime. The docker
// command then shows what the engine really holds, so the code under test is not its only witness.
// Engine client, vault and containers are built once for the suite; tests stay apart by giving
// each project a fresh uuid, and each removes what it made.
Runtime& runtime() {
  static Runtime rt(2, 4);
  return rt;
}

// Runs a coroutine to its end on the runtime.
template <class T>
T run(Task<T> task) {
  return test::await_task(runtime(), std::move(task));
}

// The port stays 0 in the zeroed address, so the kernel picks an unused one, which getsockname
// then reads back. The socket is closed before returning because the engine has to bind the port
// itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain GET to 127.0.0.1:port; "" when nothing answers.
std::string http_get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // HTTP/1.0 without keep-alive makes the server close the connection after its reply, which is
    // what ends the read loop below. The size less 1 leaves the terminating NUL out of the
    // request.
    const char req[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(fd, req, sizeof req - 1) > 0) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Holds the status line and headers as well as the body, so callers search it for a text instead
  // of comparing it whole.
  return out;
}

// JSON compared without regard to member order (the engine sorts its maps).
JsonMap unordered(const Json& value) { return JsonMap::parse(to_compact(value)); }

// The static-site plan as the service sends it, with id, storage and ports added.
Json static_site_plan(const std::string& id, int hostPort) {
  Json plan = parse_json_strict(R"({"presetKey": "static-site", "image": "nginx:alpine", "env": {},
      "secrets": {}, "volumePath": "/usr/share/nginx/html", "cpuLimit": 0.5, "memLimitMb": 256,
      "httpPort": 80, "tcpPorts": [], "udpPorts": [], "ownerOnly": false})").value();
  plan["id"] = id;
  plan["storageGb"] = 1;
  // The key is the port inside the container, as text, and the value the port on the host. It has
  // to match httpPort 80 for http_get(hostPort) to reach the site.
  plan["ports"] = Json::object({{"80", hostPort}});
  return plan;
}

// Googletest makes a new fixture object for each test, so everything shared is static. Tests may
// rely on the shared objects but not on containers left by another test.
class ContainersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fixture = test::EngineFixture::get();
    // A failed ASSERT only returns from this function, so fx_ stays null and SetUp skips each test
    // instead of letting it use null pointers.
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    runtime();
    engine_ = new engine::EngineClient(fx_->socket_path());
    stateDir_ = fx_->root() + "/state";
    vault_ = new SecretVault(SecretVault::open("test-agent-token-0123456789abcdef", stateDir_).value());
    ContainerSettings settings;
    // The port binding checks expect this address as HostIp, and http_get connects to it; changing
    // it means changing both.
    settings.publicBindIp = "127.0.0.1";
    settings.storageRoot = fx_->root() + "/storage";
    settings.log = [](const std::string&) {};
    containers_ = new ProjectContainers(*engine_, *vault_, settings);
  }
  static void TearDownTestSuite() {
    // Reverse order of construction, since containers_ was built from the other two. After a
    // failed setup the pointers are still null, and deleting null does nothing.
    delete containers_;
    delete vault_;
    delete engine_;
  }
  void SetUp() override {
    if (!fx_) GTEST_SKIP() << "no engine";  // SetUpTestSuite has already failed the suite
  }

  static Json inspect(const std::string& what, const std::string& name) {
    auto out = fx_->docker({what, "inspect", name});
    // A null value stands for an object that could not be inspected. On success docker prints an
    // array with one element per name asked for, hence the [0].
    if (!out.ok()) return Json();
    return parse_json_strict(out->out).value()[0];
  }
  static bool exists(const std::string& what, const std::string& name) {
    auto out = fx_->docker_raw({what, "inspect", name});
    // Absence is an expected answer here, so the raw call is used and the exit status read
    // directly.
    return out.ok() && out->status == 0;
  }
  static std::string exec_in(const std::string& container, std::vector<std::string> argv) {
    std::vector<std::string> args = {"exec", container};
    args.insert(args.end(), argv.begin(), argv.end());
    auto out = fx_->docker(args);
    // A failure becomes text that matches none of the expected outputs, so the comparison in the
    // test fails and shows the reason.
    return out.ok() ? out->out : "<exec failed: " + out.error().message() + ">";
  }
  // Nothing of the project is left in the engine or the vault.
  static void expect_nothing_left(const std::string& id) {
    // The engine names are all derived from the id, so this also works after the container has
    // gone. A non-zero stat result means that the secret file cannot be found.
    EXPECT_FALSE(exists("container", container_name(id)));
    EXPECT_FALSE(exists("volume", volume_name(id)));
    EXPECT_FALSE(exists("network", network_name(id)));
    struct stat st;
    EXPECT_NE(::stat(vault_->secret_path(id).c_str(), &st), 0);
  }
  // Asks at least once, then about every 250 ms until the project is ready or the limit has
  // passed. The last state is returned either way, so the caller must still check ready.
  static ContainerState wait_for_ready(const std::string& id, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    ContainerState state;
    do {
      state = run(containers_->get_state(id)).value();
      if (state.ready) break;
      std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return state;
  }

  // Only borrowed from EngineFixture::get(), which is why TearDownTestSuite deletes the other
  // three pointers but not this one.
  static inline test::EngineFixture* fx_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline SecretVault* vault_ = nullptr;
  static inline ProjectContainers* containers_ = nullptr;
  static inline std::string stateDir_;
};

// One project goes through its whole life, and each step starts from the state the one before it
// left, so the order of the blocks matters.
TEST_F(ContainersTest, StaticSiteFromCreationToRemoval) {
  ASSERT_TRUE(fx_->forget_pulled_images().ok());  // the deployment and the probe really pull
  const std::string id = uuid_v4();
  const std::string name = container_name(id);
  const int hostPort = free_port();
  Json plan = static_site_plan(id, hostPort);
  // The single quotes try the shell quoting of the secret file, and the leading underscore is a
  // valid first character of a name.
  plan["secrets"] = Json::object({{"API_KEY", "it's a 'quoted' value"}, {"_SECOND", "two words"}});

  auto request = parse_create_project_request(plan);
  ASSERT_TRUE(request.ok()) << request.error().joined();
  auto created = run(containers_->create_project(*request));
  ASSERT_TRUE(created.ok()) << created.error().joined();

  // The container as the engine holds it.
  Json c = inspect("container", name);
  ASSERT_TRUE(c.is_object());
  EXPECT_EQ(c["Id"], *created);
  const Json& host = c["HostConfig"];
  EXPECT_EQ(host["Memory"], 256 * 1024 * 1024);
  // The engine counts MemorySwap as memory and swap together, so a value equal to Memory leaves
  // the container no swap.
  EXPECT_EQ(host["MemorySwap"], 256 * 1024 * 1024);
  EXPECT_EQ(host["PidsLimit"], 512);
  // The engine counts in billionths of a CPU: cpuLimit 0.5 × 1,000,000,000 = 500,000,000.
  EXPECT_EQ(host["NanoCpus"], 500000000);
  EXPECT_EQ(host["RestartPolicy"]["Name"], "unless-stopped");
  EXPECT_EQ(host["NetworkMode"], network_name(id));
  EXPECT_EQ(host["Tmpfs"], Json::object({{"/run/secrets", "rw,noexec,nosuid,size=8m"}}));
  EXPECT_EQ(host["SecurityOpt"], Json::array({"no-new-privileges:true"}));
  EXPECT_EQ(host["LogConfig"]["Type"], "json-file");
  EXPECT_EQ(host["LogConfig"]["Config"], Json::object({{"max-file", "3"}, {"max-size", "10m"}}));
  EXPECT_EQ(host["PortBindings"],
            Json::object({{"80/tcp", Json::array({Json::object(
                                         {{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(hostPort)}})})}}));
  EXPECT_TRUE(!host.contains("StorageOpt") || host["StorageOpt"].is_null() || host["StorageOpt"].empty())
      << to_compact(host);  // no writable-layer limit outside production mode
  Json labels = c["Config"]["Labels"];
  // The whole map is compared, so an added label fails the test too. Label values are always text,
  // even for numbers and flags, and the tcp-probe label is empty because this plan has an httpPort
  // and no tcpPorts.
  EXPECT_EQ(labels, Json::object({{"corvantis.http-port", "80"},
                                  {"corvantis.preset", "static-site"},
                                  {"corvantis.project", id},
                                  {"corvantis.secrets", "true"},
                                  {"corvantis.storage-gb", "1"},
                                  {"corvantis.tcp-probe", ""}}));
  bool mounted = false;
  // The engine promises no order for its mounts, so the volume is searched for by name and
  // destination together.
  for (const auto& m : c["Mounts"]) {
    if (m["Name"] == volume_name(id) && m["Destination"] == "/usr/share/nginx/html") mounted = true;
  }
  EXPECT_TRUE(mounted);
  bool secretsRequired = false;
  for (const auto& e : c["Config"]["Env"]) secretsRequired |= e == "CORVANTIS_SECRETS_REQUIRED=1";
  EXPECT_TRUE(secretsRequired);

  // Secrets: delivered into the in-memory file system, readable only by root, and
  // exported to the site's process by the waiting entrypoint.
  EXPECT_EQ(exec_in(name, {"cat", "/run/secrets/.env"}),
            "API_KEY='it'\\''s a '\\''quoted'\\'' value'\n_SECOND='two words'\n");
  EXPECT_EQ(exec_in(name, {"stat", "-c", "%a", "/run/secrets/.env"}), "600\n");
  // This file holds the environment process 1 was started with, its entries separated by NUL
  // bytes. Searching for the value with its closing NUL proves that it arrived whole and that the
  // quoting of the file was undone.
  std::string environ1 = exec_in(name, {"cat", "/proc/1/environ"});
  EXPECT_NE(environ1.find(std::string("API_KEY=it's a 'quoted' value") + '\0'), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(vault_->secret_path(id).c_str(), &st), 0);
  // The copy in the vault on the host must be closed to others as well; the mask drops the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not ready in its first 3 seconds, then ready once the probe connects; the site
  // answers on 127.0.0.1 with the content the image put into the volume.
  auto early = run(containers_->get_state(id));
  ASSERT_TRUE(early.ok()) << early.error().joined();
  EXPECT_TRUE(early->exists);
  EXPECT_TRUE(early->running);
  EXPECT_FALSE(early->ready);
  EXPECT_EQ(early->health, "none");
  EXPECT_FALSE(early->exitCode.has_value());
  ASSERT_TRUE(early->startedAt.has_value());
  auto ready = wait_for_ready(id, 15s);
  EXPECT_TRUE(ready.ready);
  EXPECT_NE(http_get(hostPort).find("Welcome to the stand-in"), std::string::npos);

  // A second deployment re-attaches: same container, started again when stopped.
  auto again = run(containers_->create_project(*request));
  ASSERT_TRUE(again.ok()) << again.error().joined();
  EXPECT_EQ(*again, *created);
  // Stopping the container first makes the next create_project take the other path: it finds its
  // own container stopped and has to start it, keeping the same id.
  ASSERT_TRUE(run(containers_->stop_project(id)).ok());
  auto stopped = run(containers_->get_state(id)).value();
  EXPECT_TRUE(stopped.exists);
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.ready);
  EXPECT_TRUE(stopped.exitCode.has_value());
  EXPECT_EQ(stopped.to_json()["exitCode"].is_number_integer(), true);
  EXPECT_TRUE(run(containers_->stop_project(id)).ok());  // already stopped
  auto reattached = run(containers_->create_project(*request));
  ASSERT_TRUE(reattached.ok()) << reattached.error().joined();
  EXPECT_EQ(*reattached, *created);
  EXPECT_TRUE(run(containers_->get_state(id)).value().running);
  // The fresh in-memory file system got its secrets again.
  EXPECT_EQ(exec_in(name, {"cat", "/run/secrets/.env"}).substr(0, 8), "API_KEY=");

  // Stop, start, restart.
  ASSERT_TRUE(run(containers_->stop_project(id)).ok());
  ASSERT_TRUE(run(containers_->start_project(id)).ok());
  EXPECT_TRUE(run(containers_->start_project(id)).ok());  // already running
  // Read before the restart, since a running state alone would not show that anything happened.
  // Only a new start time proves that the container was really started again.
  std::string startedBefore = *run(containers_->get_state(id)).value().startedAt;
  ASSERT_TRUE(run(containers_->restart_project(id)).ok());
  auto restarted = run(containers_->get_state(id)).value();
  EXPECT_TRUE(restarted.running);
  EXPECT_NE(*restarted.startedAt, startedBefore);
  EXPECT_TRUE(wait_for_ready(id, 15s).ready);
  EXPECT_NE(http_get(hostPort).find("Welcome to the stand-in"), std::string::npos);

  // The periodic delivery restores a lost secret file (as after an engine restart).
  exec_in(name, {"rm", "-f", "/run/secrets/.env"});
  // Takes no id: it finds the projects that need their secrets by itself, so the test only has to
  // delete the file.
  run(containers_->reconcile_secrets());
  EXPECT_EQ(exec_in(name, {"cat", "/run/secrets/.env"}).substr(0, 8), "API_KEY=");

  // Removal leaves nothing behind; a second removal is fine too.
  ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  expect_nothing_left(id);
  EXPECT_TRUE(run(containers_->destroy_project(id)).ok());
  auto gone = run(containers_->get_state(id)).value();
  // Compared as text, which fixes the member names, their order and the explicit nulls that a
  // missing container is reported with.
  EXPECT_EQ(to_compact(gone.to_json()),
            R"({"exists":false,"running":false,"ready":false,"health":"none","startedAt":null,"exitCode":null})");
}

TEST_F(ContainersTest, NotReadyWhileNothingListensOnTheProbePort) {
  const std::string id = uuid_v4();
  Json plan = static_site_plan(id, free_port());
  // Only the probe port changes; port 80 is still the one published, so the container itself
  // starts normally.
  plan["httpPort"] = 81;  // the stand-in serves 80 only
  auto created = run(containers_->create_project(parse_create_project_request(plan).value()));
  ASSERT_TRUE(created.ok()) << created.error().joined();
  // Waits out the first 3 seconds, in which no project is ready. After that only the failing probe
  // can explain a false ready.
  std::this_thread::sleep_for(3100ms);
  auto state = run(containers_->get_state(id));
  ASSERT_TRUE(state.ok()) << state.error().joined();
  EXPECT_TRUE(state->running);
  EXPECT_FALSE(state->ready);
  // The probe containers are gone.
  auto left = fx_->docker({"ps", "-aq", "--filter", "ancestor=busybox:stable"});
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->out, "");
  ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  expect_nothing_left(id);
}

TEST_F(ContainersTest, PortsArePublishedPerProtocolOnTheBindAddress) {
  const std::string id = uuid_v4();
  const int dns = free_port(), game = free_port(), web = free_port();
  // There is no httpPort, no storageGb and no secrets here, so the checks below also cover the
  // defaults. Port 53 is listed for both protocols, and its one entry in ports must serve both.
  Json plan = parse_json_strict(R"({"image": "busybox:stable", "command": ["sleep", "600"],
      "cpuLimit": 0.25, "memLimitMb": 64, "tcpPorts": [53, 8080], "udpPorts": [53, 27015],
      "startStopped": true})").value();
  plan["id"] = id;
  // A host port may be a number or text holding a number; 27015 takes the second form.
  plan["ports"] = Json::object({{"53", dns}, {"27015", std::to_string(game)}, {"8080", web}});
  auto created = run(containers_->create_project(parse_create_project_request(plan).value()));
  ASSERT_TRUE(created.ok()) << created.error().joined();
  Json c = inspect("container", container_name(id));
  auto bind = [](int port) {
    return Json::array({Json::object({{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(port)}})});
  };
  EXPECT_EQ(unordered(c["HostConfig"]["PortBindings"]),
            unordered(Json::object({{"53/tcp", bind(dns)},
                                    {"53/udp", bind(dns)},
                                    {"27015/udp", bind(game)},
                                    {"8080/tcp", bind(web)}})));
  EXPECT_EQ(c["Config"]["Cmd"], Json::array({"sleep", "600"}));
  // Without an httpPort the probe falls to a TCP port, here 53 out of 53 and 8080.
  EXPECT_EQ(c["Config"]["Labels"]["corvantis.tcp-probe"], "53");
  EXPECT_EQ(c["Config"]["Labels"]["corvantis.secrets"], "false");
  EXPECT_EQ(c["Config"]["Labels"]["corvantis.storage-gb"], "10");
  EXPECT_EQ(c["HostConfig"]["PidsLimit"], 512);
  // With no secrets there is no need for the in-memory file system, which the engine may report as
  // null or as an empty map.
  EXPECT_TRUE(c["HostConfig"]["Tmpfs"].is_null() || c["HostConfig"]["Tmpfs"].empty());
  EXPECT_FALSE(c["State"]["Running"].get<bool>());  // startStopped
  ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  expect_nothing_left(id);
}

TEST_F(ContainersTest, RefusedDeploymentsLeaveTheEngineAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    std::string message;
    int status;  // Error::code()
  };
  // Each change breaks one field of a plan that is otherwise valid, so the message can only come
  // from that field. Numbers sit just past the limit where possible: 63 against a minimum of 64,
  // 2001 against a maximum of 2000. A bad id carries code 400, the other refusals 0.
  const std::vector<Case> cases = {
      {"id with a path", [](Json& p) { p["id"] = "../../etc"; }, kInvalidProjectId, 400},
      {"id not a uuid", [](Json& p) { p["id"] = "project-1"; }, kInvalidProjectId, 400},
      {"upper-case uuid", [](Json& p) { p["id"] = "8F14E45F-CEEA-467F-A0E6-1D2C3B4A5F60"; },
       kInvalidProjectId, 400},
      {"id missing", [](Json& p) { p.erase("id"); }, kInvalidProjectId, 400},
      {"secret name", [](Json& p) { p["secrets"] = Json::object({{"1BAD", "x"}}); }, kInvalidEnvName, 0},
      {"secret name with =", [](Json& p) { p["secrets"] = Json::object({{"A=B", "x"}}); }, kInvalidEnvName, 0},
      {"cpu zero", [](Json& p) { p["cpuLimit"] = 0; }, "cpuLimit: required, a number above 0 and at most 16", 0},
      {"memory too small", [](Json& p) { p["memLimitMb"] = 63; }, "memLimitMb: required, an integer 64–65536", 0},
      {"storage too large", [](Json& p) { p["storageGb"] = 2001; }, "storageGb: expected an integer 1–2000", 0},
      {"relative volume path", [](Json& p) { p["volumePath"] = "data"; },
       "volumePath: expected a text beginning with \"/\"", 0},
      {"port out of range", [](Json& p) { p["ports"] = Json::object({{"80", 70000}}); },
       "ports: every value must be a port number 1–65535", 0},
      {"image missing", [](Json& p) { p.erase("image"); }, "image: required, a non-empty text", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = uuid_v4();
    Json plan = static_site_plan(id, free_port());
    c.change(plan);
    auto parsed = parse_create_project_request(plan);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), c.message);
    EXPECT_EQ(parsed.error().code(), c.status);
    // Validation messages never echo the submitted value.
    EXPECT_EQ(parsed.error().joined().find("1BAD"), std::string::npos);
    expect_nothing_left(id);
  }

  // An image that cannot be pulled fails after the network and volume were made:
  // both are taken back.
  const std::string id = uuid_v4();
  Json plan = static_site_plan(id, free_port());
  // Named in the local registry, so the engine does not fall back to a public one.
  plan["image"] = "127.0.0.1:" + std::to_string(fx_->registry_port()) + "/library/no-such-image:1";
  // Gives the project a secret, so that the last check also covers the secret file in the vault.
  plan["secrets"] = Json::object({{"TOKEN", "x"}});
  auto created = run(containers_->create_project(parse_create_project_request(plan).value()));
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().joined().find("no-such-image"), std::string::npos);
  expect_nothing_left(id);

  // Operations by id refuse a bad id before using it.
  for (const std::string bad : {"..", "cv-x; rm -rf /", "", "0000"}) {
    // The error is read without checking ok() first, so each of these calls has to fail.
    EXPECT_EQ(run(containers_->start_project(bad)).error().code(), 400);
    EXPECT_EQ(run(containers_->stop_project(bad)).error().code(), 400);
    EXPECT_EQ(run(containers_->destroy_project(bad)).error().code(), 400);
    EXPECT_EQ(run(containers_->get_state(bad)).error().message(), kInvalidProjectId);
    EXPECT_EQ(run(containers_->ensure_quota_volume(bad, 1)).error().message(), kInvalidProjectId);
  }
  // The ids are valid here, so the refusal comes from the size: 0 and 2001 lie just outside
  // 1–2000.
  EXPECT_EQ(run(containers_->ensure_quota_volume(uuid_v4(), 0)).error().message(), kInvalidStorageQuota);
  EXPECT_EQ(run(containers_->ensure_quota_volume(uuid_v4(), 2001)).error().message(), kInvalidStorageQuota);
}

TEST_F(ContainersTest, ForeignContainerIsNeverUsed) {
  const std::string id = uuid_v4();
  const std::string name = container_name(id);
  ASSERT_TRUE(fx_->docker({"pull", "busybox:stable"}).ok());
  // Has the name the project would use but none of its labels. It is created and not started, so
  // finding it still stopped afterwards shows that create_project did not start it.
  ASSERT_TRUE(fx_->docker({"create", "--name", name, "busybox:stable", "sleep", "600"}).ok());
  auto created = run(containers_->create_project(parse_create_project_request(static_site_plan(id, free_port())).value()));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(), kOwnershipMismatch);
  // The foreign container is untouched, and what the attempt made is gone.
  Json c = inspect("container", name);
  EXPECT_FALSE(c["State"]["Running"].get<bool>());
  EXPECT_FALSE(exists("volume", volume_name(id)));
  EXPECT_FALSE(exists("network", network_name(id)));
  ASSERT_TRUE(fx_->docker({"rm", "-f", name}).ok());
}

TEST_F(ContainersTest, StopAndStartOfAMissingContainer) {
  const std::string id = uuid_v4();
  auto created = run(containers_->create_project(parse_create_project_request(static_site_plan(id, free_port())).value()));
  ASSERT_TRUE(created.ok()) << created.error().joined();
  // Bypasses ProjectContainers, so the volume, the network and the project's other traces stay
  // behind. Stopping then counts as done, starting reports the engine's 404, and destroy_project
  // still has to clear the rest.
  ASSERT_TRUE(fx_->docker({"rm", "-f", container_name(id)}).ok());  // removed by hand
  EXPECT_TRUE(run(containers_->stop_project(id)).ok());
  auto started = run(containers_->start_project(id));
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code(), 404);
  EXPECT_NE(started.error().message().find("No such container"), std::string::npos);
  ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  expect_nothing_left(id);
}

TEST_F(ContainersTest, RemovalSucceedsWhenTheNetworkCannotBeRemoved) {
  const std::string id = uuid_v4();
  auto created = run(containers_->create_project(parse_create_project_request(static_site_plan(id, free_port())).value()));
  ASSERT_TRUE(created.ok()) << created.error().joined();
  // Sits between a second client and the real engine and fails just the requests this function
  // picks, the DELETE calls on networks. The others reach the engine, so container and volume are
  // really removed.
  test::EngineInterposer proxy(fx_->socket_path(), fx_->root() + "/failing.sock",
                               [](boost::beast::http::verb method, const std::string& target) {
                                 return method == boost::beast::http::verb::delete_ &&
                                        target.find("/networks/") != std::string::npos;
                               });
  engine::EngineClient failing(proxy.path());
  std::vector<std::string> logged;
  ContainerSettings settings;
  settings.publicBindIp = "127.0.0.1";
  // Keeps the lines that the suite's own settings throw away. The vector is captured by reference
  // and declared before via_proxy, so it outlives it.
  settings.log = [&](const std::string& line) { logged.push_back(line); };
  ProjectContainers via_proxy(failing, *vault_, settings);
  auto removed = run(via_proxy.destroy_project(id));
  EXPECT_TRUE(removed.ok()) << removed.error().joined();
  EXPECT_FALSE(exists("container", container_name(id)));
  EXPECT_FALSE(exists("volume", volume_name(id)));
  EXPECT_TRUE(exists("network", network_name(id)));  // kept, and the failure logged
  // Exactly one line: the network failure is reported once, and the removals that worked log
  // nothing.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("injected failure"), std::string::npos);
  // The suite's client does not use the proxy, so this second removal can take the network,
  // although container and volume are already gone.
  ASSERT_TRUE(run(containers_->destroy_project(id)).ok());
  expect_nothing_left(id);
}

}  // namespace
}  // namespace cv::agent
