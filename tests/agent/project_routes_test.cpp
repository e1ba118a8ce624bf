// The project routes through the agent's own HTTP frame against a real engine
// (tests/support/engine_fixture.h): statuses and bodies of each route, the
// start-up hooks, and refusals that touch nothing.
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/project_routes.h"
#include "agent/src/secrets.h"
#include "agent/src/server.h"
#include "agent/src/startup.h"
#include "common/crypto.h"
#include "common/runtime.h"
#include "support/engine_fixture.h"

namespace cv::agent {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// The same string keys the vault, configures the server and goes into the Bearer header that
// call() sends. If the server's copy and the one in call() differed, the authorised requests would
// get 401.
constexpr char kToken[] = "route-test-credential-0123456789abcdef0123";

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Sends one request over a new connection and blocks until the whole reply is read. It runs on its
// own io_context, so it needs nothing from the runtime that serves the agent. The Beast and Asio
// calls take no error code, so a refused or broken connection throws and fails the test instead of
// returning status 0.
Reply call(uint16_t port, bhttp::verb method, const std::string& target, const std::string& body = {},
           bool authorised = true) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // Beast writes the HTTP version as major times ten plus minor, so 11 is HTTP/1.1.
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  if (authorised) req.set(bhttp::field::authorization, std::string("Bearer ") + kToken);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  // Content-Length is worked out from the body here, so this has to follow the body assignment.
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(socket, buffer, res);
  return {res.result_int(), res.body()};
}

// One agent serves the whole suite: SetUpTestSuite builds engine client, vault, containers and
// server, each handed to the next layer, then runs the start-up on the runtime's threads while the
// tests call it over loopback. The objects are static because they outlive single tests. Tests
// stay apart by using a fresh project id each.
class ProjectRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto fixture = test::EngineFixture::get();
    // A failed assertion leaves only this function. fx_ then stays null and port_ stays 0, which
    // SetUp turns into skipped tests.
    ASSERT_TRUE(fixture.ok()) << fixture.error().joined();
    fx_ = *fixture;
    runtime_ = new Runtime(2, 4);
    engine_ = new engine::EngineClient(fx_->socket_path());
    vault_ = new SecretVault(SecretVault::open(kToken, fx_->root() + "/route-state").value());
    ContainerSettings settings;
    settings.publicBindIp = "127.0.0.1";
    settings.storageRoot = fx_->root() + "/route-storage";
    settings.log = [](const std::string&) {};
    containers_ = new ProjectContainers(*engine_, *vault_, settings);

    AgentConfig config;
    config.token = kToken;
    config.host = "127.0.0.1";
    // Port 0 lets the system pick a free port. The real number comes back through the promise
    // below.
    config.port = 0;
    config.edition = "local";
    config.arch = "x86_64";
    config.public_bind_ip = "127.0.0.1";
    // The random suffix gives this run a network of its own, so the check that start-up made it
    // cannot be met by one from an earlier run.
    network_ = "cv-test-workloads-" + random_hex_token().substr(0, 8);
    config.workload_network = network_;
    server_ = new AgentServer(config, project_routes(*containers_), [](const std::string&) {});
    // The hooks read containers_ at the moment they are called, so it has to be set before
    // run_agent is spawned.
    StartupHooks hooks;
    hooks.ensure_network = [](std::string name) { return containers_->ensure_network(std::move(name)); };
    hooks.deliver_secrets = [] { return containers_->reconcile_secrets(); };
    // The callback shares ownership of the promise, so the promise is still there if the port
    // arrives after the wait below has given up.
    auto bound = std::make_shared<std::promise<uint16_t>>();
    auto port = bound->get_future();
    done_ = asio::co_spawn(runtime_->executor(),
                           run_agent(*server_, hooks, runtime_->executor(),
                                     [bound](uint16_t p) { bound->set_value(p); }),
                           asio::use_future);
    // The limit turns a start that never reports a port into a failed assertion rather than a
    // hang.
    ASSERT_EQ(port.wait_for(30s), std::future_status::ready);
    port_ = port.get();
  }
  // The runtime stops first, so that no coroutine is using the objects while they are deleted.
  // They then go in reverse order of construction, because containers_ was built on vault_ and
  // engine_.
  static void TearDownTestSuite() {
    if (runtime_) runtime_->stop();
    delete server_;
    delete containers_;
    delete vault_;
    delete engine_;
  }
  void SetUp() override {
    if (!fx_ || !port_) GTEST_SKIP() << "no agent";
  }

  static inline test::EngineFixture* fx_ = nullptr;
  static inline Runtime* runtime_ = nullptr;
  static inline engine::EngineClient* engine_ = nullptr;
  static inline SecretVault* vault_ = nullptr;
  static inline ProjectContainers* containers_ = nullptr;
  static inline AgentServer* server_ = nullptr;
  static inline std::future<Status> done_;
  static inline uint16_t port_ = 0;
  static inline std::string network_;
};

// Walks one project through its life. The order matters: exec needs a running container, and the
// last state and start requests need a deleted one.
TEST_F(ProjectRoutesTest, StaticSiteThroughTheApi) {
  const std::string id = uuid_v4();
  Json plan = parse_json_strict(R"({"presetKey": "static-site", "image": "nginx:alpine", "env": {},
      "secrets": {"GREETING": "it's here"}, "volumePath": "/usr/share/nginx/html", "cpuLimit": 0.5,
      "memLimitMb": 256, "httpPort": 80, "tcpPorts": [], "udpPorts": [], "ownerOnly": false,
      "storageGb": 1})").value();
  plan["id"] = id;
  auto created = call(port_, bhttp::verb::post, "/projects", to_compact(plan));
  ASSERT_EQ(created.status, 201u) << created.body;
  Json reply = parse_json_strict(created.body).value();
  ASSERT_TRUE(reply["containerId"].is_string());
  // Creating the same plan again must be harmless. Equal bodies mean the same containerId, so no
  // second container replaced the first.
  auto again = call(port_, bhttp::verb::post, "/projects", to_compact(plan));
  EXPECT_EQ(again.status, 201u);
  EXPECT_EQ(again.body, created.body);

  // Reading the file inside the container checks what was delivered there, not just what the vault
  // stored.
  auto secret = fx_->docker({"exec", container_name(id), "cat", "/run/secrets/.env"});
  ASSERT_TRUE(secret.ok()) << secret.error().message();
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the text reopened: it's becomes 'it'\''s'.
  EXPECT_EQ(secret->out, "GREETING='it'\\''s here'\n");

  const std::string base = "/projects/" + id;
  auto state = call(port_, bhttp::verb::get, base + "/state");
  EXPECT_EQ(state.status, 200u);
  Json s = parse_json_strict(state.body).value();
  // Keys are gathered in iteration order, so the comparison fixes the order of the members as well
  // as their names. The expected order is not alphabetical, so it depends on Json keeping
  // insertion order.
  std::vector<std::string> members;
  for (auto it = s.begin(); it != s.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"exists", "running", "ready", "health", "startedAt", "exitCode"}));
  EXPECT_EQ(s["running"], true);

  for (const char* action : {"/stop", "/start", "/restart"}) {
    auto r = call(port_, bhttp::verb::post, base + action);
    EXPECT_EQ(r.status, 200u) << action << " " << r.body;
    EXPECT_EQ(r.body, R"({"ok":true})") << action;
  }
  auto removed = call(port_, bhttp::verb::delete_, base);
  EXPECT_EQ(removed.status, 200u);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  auto gone = call(port_, bhttp::verb::get, base + "/state");
  // State of a deleted project is an ordinary reply with exists false, unlike start below, which
  // is an error.
  EXPECT_EQ(gone.body, R"({"exists":false,"running":false,"ready":false,"health":"none","startedAt":null,"exitCode":null})");
  // Start on a deleted project passes the engine's 404 on.
  auto start = call(port_, bhttp::verb::post, base + "/start");
  EXPECT_EQ(start.status, 404u);
  EXPECT_NE(start.body.find("No such container"), std::string::npos);
  // The shared workload network was made at start.
  EXPECT_TRUE(fx_->docker({"network", "inspect", network_}).ok());
}

TEST_F(ProjectRoutesTest, RefusalsAnswerClearlyAndTouchNothing) {
  const std::string id = uuid_v4();
  struct Case {
    bhttp::verb method;
    std::string target, body;
    bool authorised;
    unsigned status;
    std::string reply;
  };
  // A malformed id answers 400, while other faults in a plan answer 500: 32 is below the minimum
  // of 64, and 9X starts with a digit. The last row has a valid id and lacks just the credential.
  const std::vector<Case> cases = {
      {bhttp::verb::post, "/projects", R"({"id":"../x","image":"nginx:alpine","cpuLimit":1,"memLimitMb":64})", true,
       400, R"({"error":"Invalid project ID"})"},
      {bhttp::verb::post, "/projects", R"({"id":")" + id + R"(","image":"nginx:alpine","cpuLimit":1,"memLimitMb":32})",
       true, 500, R"({"error":"memLimitMb: required, an integer 64–65536"})"},
      {bhttp::verb::post, "/projects",
       R"({"id":")" + id + R"(","image":"nginx:alpine","cpuLimit":1,"memLimitMb":64,"secrets":{"9X":"v"}})", true,
       500, R"({"error":"Invalid environment variable name."})"},
      {bhttp::verb::post, "/projects/not-a-uuid/start", "", true, 400, R"({"error":"Invalid project ID"})"},
      {bhttp::verb::delete_, "/projects/" + id, "", false, 401, R"({"error":"unauthorized"})"},
  };
  for (const auto& c : cases) {
    auto r = call(port_, c.method, c.target, c.body, c.authorised);
    EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.target << " " << c.body;
  }
  // Plain inspect looks a name up among several kinds of object, so one command covers container,
  // volume and network. docker_raw is used because a non-zero exit is the wanted result.
  for (const std::string& what : {container_name(id), volume_name(id), network_name(id)}) {
    auto out = fx_->docker_raw({"inspect", what});
    EXPECT_NE(out->status, 0) << what;
  }
}

}  // namespace
}  // namespace cv::agent
