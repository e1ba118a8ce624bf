// The start-up task as a restart sees it: the real `corvantis serve` started again
// over a data directory prepared as an earlier run (or an abrupt stop) left it,
// first with no workload agent answering, then with the real agent and the test
// engine, killed with SIGKILL in the middle of a deployment, a backup and a
// publication's removal. This program runs in a namespace whose loopback carries
// 198.51.100.20 as the host's public address; the service and agent inherit it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <thread>

#include <csignal>

#include "common/crypto.h"
#include "common/file_io.h"
#include "common/json.h"
#include "network/activation.h"
#include "network/rule.h"
#include "platform/linux_platform.h"
#include "runtime/ensure_runtime.h"
#include "store/database.h"
#include "store/publications.h"
#include "store/settings.h"
#include "support/agent_process.h"
#include "support/engine_fixture.h"
#include "support/fake_account_service.h"
#include "support/relay_gateway.h"
#include "support/eventually.h"
#include "support/loopback_tcp.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

using namespace std::chrono_literals;
using test::HttpResult;

const char kConfig[] = R"({"mode":"desktop","memory":4096,"disk":40,"location":""})";
constexpr uint16_t kServicePort = 41000;

// What a client on the internet gets from 198.51.100.20:port ("" when refused).
std::string public_reply(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, test::kOutsideClient, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, test::kHostPublicV4, &dst.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    char buf[16];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
    if (n > 0) got.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

Rule service_rule(uint16_t listen, bool firewall, bool removing) {
  Rule r;
  r.kind = "service";
  r.target = kServicePort;
  r.listen = listen;
  r.external = listen;
  r.protocol = "tcp";
  r.firewall = firewall;
  r.bind = test::kHostPublicV4;
  r.removing = removing;
  return r;
}

// Waits (up to 15 s) until `done` holds.
bool eventually(const std::function<bool()>& done) { return test::eventually(done, 15s, 100ms); }

class StartupRestartTest : public ::testing::Test {
 protected:
  // The first run makes and initialises the data directory, then ends.
  void SetUp() override {
    test::Service::Options first;
    first.data_dir = dir.file("data");
    first.env = {"CORVANTIS_LOCAL_TRANSIENT=1"};
    auto svc = test::Service::start(first);
    ASSERT_TRUE(svc);
    svc->stop();
    data = first.data_dir;
  }

  std::unique_ptr<test::Service> restart() {
    test::Service::Options options;
    options.data_dir = data;
    options.env = {"CORVANTIS_LOCAL_TRANSIENT=1"};
    return test::Service::start(options);
  }
  // The task runs unobserved; a restart that changes nothing is given this long.
  static void let_it_run() { std::this_thread::sleep_for(1500ms); }

  std::string setting(const std::string& key) {
    auto value = get_setting(data, key);
    return value && *value ? **value : "(unset)";
  }
  std::string query(const std::string& sql) {
    Db db = open_database(data).value();
    Statement st = db.prepare(sql).value();
    std::string out;
    while (st.step().value()) {
      for (int i = 0; i < st.columns(); ++i) out += (i ? "|" : "") + st.text(i);
      out += ";";
    }
    return out;
  }
  // An owner (its session token is returned) with a project and three proxy rules: a
  // local service in slot 0, a project port that no longer exists in slot 1 and the
  // project's port in slot 3.
  std::string seed_proxy_rules() {
    const std::string owner = test::insert_user(data, "owner", true);
    const std::string project = test::insert_project_with_port(data, owner, 32000);
    test::insert_proxy_rule_row(data, 0, "", 41000);
    test::insert_proxy_rule_row(data, 1, project, 32999);
    test::insert_proxy_rule_row(data, 3, project, 32000);
    return test::insert_session(data, owner);
  }
  void store(const std::string& id, const Rule& rule) {
    Db db = open_database(data).value();
    ASSERT_TRUE(store_publication(db, id, rule));
  }

  test::TempDir dir;
  std::string data;
};

TEST_F(StartupRestartTest, AFreshDirectoryDoesNothingAndCreatesNoProxyKey) {
  test::Service::Options options;
  options.data_dir = dir.file("fresh");
  options.env = {"CORVANTIS_LOCAL_TRANSIENT=1"};
  auto svc = test::Service::start(options);
  ASSERT_TRUE(svc);
  data = options.data_dir;
  let_it_run();
  EXPECT_FALSE(std::filesystem::exists(data + "/proxy.key"));
  EXPECT_EQ(query("SELECT key FROM settings"), "");
  EXPECT_EQ(query("SELECT id FROM publications"), "");
  EXPECT_TRUE(svc->running());
}

// Phase 2 after a restart with no agent answering: only a valid configuration with
// an unfinished preparation is resumed (which on this Linux host ends at once with
// its plain step); "ready" is handed to the engine check first, which fails here.
TEST_F(StartupRestartTest, TheRuntimeIsResumedOnlyWhenItsPreparationWasUnderWay) {
  struct Case {
    const char* name;
    bool config;
    const char* runtime;  // nullptr: unset
    const char* runtime_after;
    const char* step_after;
  };
  const std::vector<Case> cases = {
      {"installing without config", false, "installing", "installing", "(unset)"},
      {"error waits for the owner", true, "error", "error", "(unset)"},
      {"nothing stored", true, nullptr, "(unset)", "(unset)"},
      {"killed while installing", true, "installing", "error", kLinuxHostMessage},
      {"restart after enabling WSL", true, "restart", "error", kLinuxHostMessage},
      {"ready, agent gone: full preparation", true, "ready", "error", kLinuxHostMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Db db = open_database(data).value();
      ASSERT_TRUE(db.exec("DELETE FROM settings"));
      if (c.config) {
        ASSERT_TRUE(put_setting(db, "config", kConfig));
      }
      if (c.runtime) {
        ASSERT_TRUE(put_setting(db, "runtime", c.runtime));
      }
    }
    auto svc = restart();
    ASSERT_TRUE(svc);
    if (std::string(c.step_after) != "(unset)")
      EXPECT_TRUE(eventually([&] { return setting("step") == c.step_after; })) << setting("step");
    else
      let_it_run();
    EXPECT_EQ(setting("runtime"), c.runtime_after);
    EXPECT_EQ(setting("step"), c.step_after);
    svc->stop();
  }
}

// Phase 3 with no agent: a project whose plan cannot be opened stays "creating" for
// the next start, and an unfinished backup stays until an agent confirms its
// deletion.
TEST_F(StartupRestartTest, ProjectWorkWaitsForTheAgent) {
  const std::string owner = test::insert_user(data, "owner", true);
  const std::string project = test::insert_project_with_port(data, owner, 32000);
  {
    Db db = open_database(data).value();
    Statement creating = db.prepare("UPDATE projects SET status='creating' WHERE id=?").value();
    creating.bind(1, project);
    ASSERT_TRUE(creating.run());
    Statement backup = db.prepare("INSERT INTO backups VALUES('b-unfinished',?,1700000000,NULL)").value();
    backup.bind(1, project);
    ASSERT_TRUE(backup.run());
  }
  auto svc = restart();
  ASSERT_TRUE(svc);
  let_it_run();
  EXPECT_EQ(query("SELECT status FROM projects"), "creating;");
  EXPECT_EQ(query("SELECT id,size FROM backups"), "b-unfinished|;");
}

// Phase 5: every stored publication is activated again (a failure stored as its
// "net-{id}"), and the removals that were under way are finished where this build
// can: without a host rule the row goes; with one, whose release this build cannot
// do, the row stays marked and nothing is recorded.
TEST_F(StartupRestartTest, PublicationsAreRestoredAndRemovalsFinished) {
  test::LoopbackTcp target(kServicePort, test::LoopbackTcp::greet("hello"));
  const std::string active = "a-active", silent = "b-silent", removed = "c-removed",
                    guarded = "d-guarded";
  store(active, service_rule(40400, false, false));
  Rule no_target = service_rule(40401, false, false);
  no_target.target = 41001;  // nothing listens there
  store(silent, no_target);
  store(removed, service_rule(40402, false, true));
  // The failure text of an earlier start: it goes with its publication.
  test::set_setting(data, "net-" + removed, "Local service did not respond");
  store(guarded, service_rule(40403, true, true));

  auto listed_ids = [&] {
    Db db = open_database(data).value();
    auto listed = list_publications(db).value();
    std::vector<std::string> ids;
    for (const auto& [id, rule] : listed) ids.push_back(id + (rule.removing ? " removing" : ""));
    return ids;
  };
  const std::vector<std::string> kept = {active, silent, guarded + " removing"};

  auto svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return public_reply(40400) == "hello"; }));
  EXPECT_TRUE(eventually([&] { return setting("net-" + silent) != "(unset)"; }));
  // The rules are taken in storage order: the removals come after the failed
  // activation, and the guarded one, last, leaves nothing to wait for.
  EXPECT_TRUE(eventually([&] { return listed_ids() == kept; }));
  let_it_run();
  EXPECT_NE(setting("net-" + silent).find("refused"), std::string::npos) << setting("net-" + silent);
  EXPECT_EQ(setting("net-" + active), "(unset)");
  EXPECT_EQ(setting("net-" + removed), "(unset)");
  EXPECT_EQ(setting("net-" + guarded), "(unset)");
  EXPECT_TRUE(test::public_port_free(40401, SOCK_STREAM));
  EXPECT_TRUE(test::public_port_free(40402, SOCK_STREAM));
  EXPECT_TRUE(test::public_port_free(40403, SOCK_STREAM));
  EXPECT_EQ(listed_ids(), kept);

  // A second restart tries the guarded removal again and keeps the rest as it was.
  svc->stop();
  svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return public_reply(40400) == "hello"; }));
  let_it_run();
  EXPECT_EQ(listed_ids(), kept);
  EXPECT_EQ(setting("net-" + guarded), "(unset)");
}

// A removal with a host rule whose release is skipped (another stored publication
// still needs the rule) deletes the row.
TEST_F(StartupRestartTest, ARemovalWhoseHostRuleIsStillNeededDeletesTheRow) {
  store("a-keeps-rule", service_rule(40410, true, false));
  store("b-removing", service_rule(40411, true, true));
  auto svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return query("SELECT id FROM publications") == "a-keeps-rule;"; }))
      << query("SELECT id,spec FROM publications");
  EXPECT_EQ(setting("net-b-removing"), "(unset)");
}

// One stored rule that no longer parses fails the whole list: nothing is restored
// and nothing is finished.
TEST_F(StartupRestartTest, OneUnreadablePublicationRowRestoresNothing) {
  test::LoopbackTcp target(kServicePort, test::LoopbackTcp::greet("hello"));
  store("a-fine", service_rule(40420, false, false));
  store("b-removing", service_rule(40421, false, true));
  {
    Db db = open_database(data).value();
    ASSERT_TRUE(db.exec("INSERT INTO publications VALUES('c-broken','{\"kind\":\"service\"')"));
  }
  auto svc = restart();
  ASSERT_TRUE(svc);
  let_it_run();
  EXPECT_EQ(public_reply(40420), "");
  EXPECT_TRUE(test::public_port_free(40420, SOCK_STREAM));
  EXPECT_EQ(query("SELECT id FROM publications ORDER BY id"), "a-fine;b-removing;c-broken;");
  EXPECT_EQ(query("SELECT key FROM settings WHERE key LIKE 'net-%'"), "");
}

// Phase 1: stored proxy rules are resumed in slot order under their key, which is
// created then; a rule whose project port is gone gets no session and no status and
// stays stored; a rule table that cannot be read starts nothing and creates no key.
TEST_F(StartupRestartTest, ProxyRulesAreResumedUnderTheirKey) {
  const std::string token = seed_proxy_rules();

  auto svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return test::read_file(data + "/proxy.key").size() == 64; }));
  // The key is made before the sessions start, so wait for the listing to show them.
  Result<Json> overview = parse_json_strict("");
  EXPECT_TRUE(eventually([&] {
    overview = parse_json_strict(
        svc->request("GET", "/api/proxy", "", {{"authorization", "Bearer " + token}}).body);
    return overview && overview->is_object() && (*overview)["rules"].size() == 3u &&
           (*overview)["rules"][0]["status"].is_object() && (*overview)["rules"][2]["status"].is_object();
  }));
  ASSERT_TRUE(overview && overview->is_object());
  const Json& rules = (*overview)["rules"];
  ASSERT_EQ(rules.size(), 3u) << *overview;
  EXPECT_EQ(rules[0]["slot"], 0);
  EXPECT_EQ(rules[1]["slot"], 1);
  EXPECT_EQ(rules[2]["slot"], 3);
  EXPECT_TRUE(rules[0]["status"].is_object()) << rules[0];
  EXPECT_TRUE(rules[1]["status"].is_null()) << rules[1];
  EXPECT_TRUE(rules[2]["status"].is_object()) << rules[2];
  EXPECT_EQ(query("SELECT slot FROM proxy_rules"), "0;1;3;");

  // A row that does not fit the record fails the whole load: no key is made.
  svc->stop();
  ASSERT_EQ(::unlink((data + "/proxy.key").c_str()), 0);
  test::insert_proxy_rule_row(data, 4, "", 70000);  // outside 16 bits
  svc = restart();
  ASSERT_TRUE(svc);
  let_it_run();
  EXPECT_FALSE(std::filesystem::exists(data + "/proxy.key"));
}

// Phase 1 with an account service and a relay gateway on loopback: after a restart
// each rule that still validates opens its listen socket once and shows its relay
// address; the rule whose project port is gone opens none and has no status.
TEST_F(StartupRestartTest, ProxySessionsReopenAfterARestart) {
  const std::string token = seed_proxy_rules();
  const std::string key = random_hex_token();
  ASSERT_TRUE(write_file(data + "/proxy.key", key, 0600));
  test::FakeAccountService account;
  test::RelayGateway gateway;
  account.set_gateway(gateway.origin());
  test::set_setting(data, "proxy-binding", account.pair_directly(key));

  test::Service::Options options;
  options.data_dir = data;
  options.env = {"CORVANTIS_LOCAL_TRANSIENT=1", "CORVANTIS_PROXY_ORIGIN=" + account.origin()};
  auto svc = test::Service::start(options);
  ASSERT_TRUE(svc);
  std::vector<std::string> slots;
  for (int i = 0; i < 2; ++i) {
    auto listen = gateway.wait_listen();
    ASSERT_NE(listen.id, 0) << "listen socket " << i;
    slots.push_back(listen.slot);
  }
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::string>{"0", "3"}));
  EXPECT_EQ(gateway.wait_listen(1500ms).id, 0) << "one listen socket per rule";

  Json rules;
  EXPECT_TRUE(eventually([&] {
    auto overview = parse_json_strict(svc->request("GET", "/api/proxy", "", {{"authorization", "Bearer " + token}}).body);
    if (!overview || !overview->is_object()) return false;
    rules = (*overview)["rules"];
    return rules.size() == 3 && rules[0]["status"].is_object() && rules[0]["status"]["state"] == "Connected" &&
           rules[2]["status"].is_object() && rules[2]["status"]["state"] == "Connected";
  })) << rules;
  EXPECT_TRUE(rules[1]["status"].is_null()) << rules;
  EXPECT_EQ(test::read_file(data + "/proxy.key"), key);
}

// ------------------------------------------------- with the real agent

// The real agent and engine beside a prepared installation: an owner with a
// session, a stored configuration and a runtime "ready" from the earlier run.
class StartupWithAgentTest : public StartupRestartTest {
 protected:
  void SetUp() override {
    StartupRestartTest::SetUp();
    auto fx = test::EngineFixture::get();
    ASSERT_TRUE(fx) << fx.error().joined();
    engine = *fx;
    agent = test::AgentProcess::start(*engine, test::read_file(data + "/agent.key"), scratch.path());
    ASSERT_TRUE(agent);
    owner = test::insert_user(data, "owner", true);
    token = test::insert_session(data, owner);
    test::set_setting(data, "config", kConfig);
    test::set_setting(data, "runtime", "ready");
  }
  test::Headers bearer() const { return {{"authorization", "Bearer " + token}}; }

  // Sends `method target` from a thread of its own and waits (up to 2 minutes) until
  // `reached` holds, then kills the service with SIGKILL when `kill` is set. False
  // when `reached` never held. (A first pull can outlast one request's time limit.)
  bool send_until(test::Service& svc, const std::string& method, const std::string& target,
                  const std::string& body, const std::function<bool()>& reached, bool kill) {
    std::thread request([&] { (void)svc.request(method, target, body, bearer()); });
    bool held = false;
    for (auto end = std::chrono::steady_clock::now() + 120s; !held && std::chrono::steady_clock::now() < end;) {
      held = reached();
      if (!held) std::this_thread::sleep_for(1ms);
    }
    if (held && kill) svc.kill();
    request.join();
    return held;
  }
  // Creates a static site and waits until its deployment has finished.
  std::string create_site(test::Service& svc) {
    Json body = {{"name", "Site"}, {"key", "static-site"}, {"values", Json::object()}, {"storage", 1}};
    bool deployed = send_until(svc, "POST", "/api/projects", to_compact(body),
                               [&] { return query("SELECT status FROM projects") == "running;"; }, false);
    EXPECT_TRUE(deployed) << query("SELECT status,error FROM projects") << agent->log();
    std::string id = query("SELECT id FROM projects");
    return deployed ? id.substr(0, id.size() - 1) : "";
  }

  test::TempDir scratch;
  test::EngineFixture* engine = nullptr;
  std::unique_ptr<test::AgentProcess> agent;
  std::string owner, token;
};

TEST_F(StartupWithAgentTest, ReadyWithTheAgentAnsweringSkipsThePreparation) {
  auto svc = restart();
  ASSERT_TRUE(svc);
  // On this Linux host a preparation would end in "error" at once.
  EXPECT_TRUE(eventually([&] { return setting("step") == kStepReady; })) << setting("step");
  EXPECT_EQ(setting("runtime"), "ready");
}

// Killed while the first deployment ran: the project stays "creating" and the next
// start deploys it, ending "running".
TEST_F(StartupWithAgentTest, KilledDuringADeploymentTheNextStartDeploysIt) {
  ASSERT_TRUE(engine->forget_pulled_images());  // a pull makes the deployment last
  auto svc = restart();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(eventually([&] { return setting("runtime") == "ready"; }));
  Json body = {{"name", "Site"}, {"key", "static-site"}, {"values", Json::object()}, {"storage", 1}};
  ASSERT_TRUE(send_until(*svc, "POST", "/api/projects", to_compact(body),
                         [&] { return query("SELECT status FROM projects") == "creating;"; }, true));
  EXPECT_EQ(query("SELECT status FROM projects"), "creating;");

  svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return query("SELECT status FROM projects") != "creating;"; }));
  EXPECT_EQ(query("SELECT status,error FROM projects"), "running|;") << agent->log();
  HttpResult page;
  EXPECT_TRUE(eventually([&] {
    page = test::http_request(32000, "GET", "/");
    return page.status == 200;
  })) << page.error;
}

// A backup row without a size goes only once the agent confirms the deletion; a
// backup interrupted by SIGKILL is such a row, and finished backups stay.
TEST_F(StartupWithAgentTest, UnfinishedBackupsGoOnceTheAgentConfirms) {
  auto svc = restart();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(eventually([&] { return setting("runtime") == "ready"; }));
  const std::string id = create_site(*svc);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(svc->request("POST", "/api/projects/" + id + "/stop", "{}", bearer()).status, 200);
  ASSERT_TRUE(send_until(*svc, "POST", "/api/projects/" + id + "/backup", "{}", [&] {
    return !query("SELECT id FROM backups WHERE size IS NOT NULL").empty();
  }, false)) << query("SELECT id,size FROM backups") << agent->log();
  const std::string finished = query("SELECT id FROM backups WHERE size IS NOT NULL");
  // The second backup is killed as soon as its row is stored (its archive may or may
  // not be written by then).
  bool caught = send_until(*svc, "POST", "/api/projects/" + id + "/backup", "{}", [&] {
    return !query("SELECT id FROM backups WHERE size IS NULL").empty();
  }, true);
  {
    Db db = open_database(data).value();
    Statement row = db.prepare("INSERT INTO backups VALUES('b-left',?,1700000000,NULL)").value();
    row.bind(1, id);
    ASSERT_TRUE(row.run());
  }
  if (!caught) svc->stop();

  svc = restart();
  ASSERT_TRUE(svc);
  EXPECT_TRUE(eventually([&] { return query("SELECT id FROM backups WHERE size IS NULL").empty(); }))
      << query("SELECT id,size FROM backups") << agent->log();
  // Nothing finished is lost: the first backup is still listed.
  auto listed = parse_json_strict(svc->request("POST", "/api/projects/" + id + "/backups", "{}", bearer()).body);
  ASSERT_TRUE(listed && listed->is_array());
  bool found = false;
  for (const auto& b : *listed) found = found || b["id"].get<std::string>() + ";" == finished;
  EXPECT_TRUE(found) << *listed;
}

// Killed while a publication was being removed: whatever the moment, the next start
// leaves either no trace of it or the publication running as before.
TEST_F(StartupWithAgentTest, KilledDuringAPublicationRemovalTheNextStartFinishesIt) {
  test::LoopbackTcp target(kServicePort, test::LoopbackTcp::greet("hello"));
  for (int delay_ms : {0, 2, 5, 20}) {
    SCOPED_TRACE(delay_ms);
    const uint16_t listen = static_cast<uint16_t>(40500 + delay_ms);
    auto svc = restart();
    ASSERT_TRUE(svc);
    Json rule = {{"kind", "service"},  {"project", ""},   {"target", kServicePort}, {"protocol", "tcp"},
                 {"listen", listen},   {"external", listen}, {"hostname", ""},      {"automatic", false},
                 {"sources", Json::array()}, {"firewall", false}, {"ipv6", false}};
    auto created = svc->request("POST", "/api/network", to_compact(rule), bearer());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = (*parse_json_strict(created.body))["id"].get<std::string>();
    ASSERT_EQ(public_reply(listen), "hello");
    std::thread removal([&] { (void)svc->request("POST", "/api/network/" + id + "/remove", "{}", bearer()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    svc->kill();
    removal.join();

    svc = restart();
    ASSERT_TRUE(svc);
    let_it_run();
    const std::string row = query("SELECT id FROM publications");
    if (row.empty()) {
      EXPECT_TRUE(test::public_port_free(listen, SOCK_STREAM));
    } else {
      Db db = open_database(data).value();
      auto listed = list_publications(db).value();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_FALSE(listed[0].second.removing) << "a marked removal is finished at start";
      EXPECT_EQ(public_reply(listen), "hello");
      ASSERT_EQ(svc->request("POST", "/api/network/" + id + "/remove", "{}", bearer()).status, 200);
    }
    EXPECT_EQ(setting("net-" + id), "(unset)");
    svc->stop();
  }
}

}  // namespace
}  // namespace cv
