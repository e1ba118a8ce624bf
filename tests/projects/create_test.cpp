// Project creation, deployment, listing and catalog through their handlers, with a
// scripted workload agent on the agent port (the program has its own network
// namespace, so the fixed port and the project port pool are its own) and a real
// store: validation in its order, the budget, host port allocation around ports
// other programs hold, deployment outcomes, and that a refused request stores
// nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <set>
#include <mutex>

#include "auth/session_user.h"
#include "common/agent_contract.h"
#include "common/crypto.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "projects/create.h"
#include "projects/deploy.h"
#include "projects/listing.h"
#include "store/projects.h"
#include "projects/vault.h"
#include "transport/port_transport.h"
#include "runtime/agent_client.h"
#include "startup_task.h"
#include "store/data_dir.h"
#include "support/await_task.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

// Registration runs during static initialization, before main() starts the tests, so the
// environment is in place when the first fixture opens a port. GoogleTest takes ownership of the
// pointer, so nothing here deletes it.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using test::ScriptedRequest;
using test::ScriptedResponse;

// The default plan costs 256 MiB and one host port, for internal port 80. Tests that need another
// plan parse this text and change single members, so the rest stays acceptable and only the
// changed member can decide the outcome.
const char kStaticPlan[] = R"({"presetKey":"static-site","image":"nginx:alpine","env":{},
  "secrets":{"SITE_SECRET":"hush"},"volumePath":"/usr/share/nginx/html","cpuLimit":0.5,
  "memLimitMb":256,"httpPort":80,"tcpPorts":[],"udpPorts":[],"ownerOnly":false})";

// What the scripted agent answers; tests change it between requests.
struct AgentScript {
  // Guards the fields below: answer() holds it for a whole reply, and tests hold it while they
  // change the script. A test must release it before sending a request, or answer() would wait for
  // the lock while the test waits for the answer.
  std::mutex mu;
  std::string resolve = kStaticPlan;
  int resolve_status = 200;
  int create_status = 201;
  std::string create_body = R"({"containerId":"c0ffee"})";
  int git_status = 200;
  std::string git_body = R"({"ok":true})";
  std::string catalog = "[]";
  // Empty means that no deletion is refused.
  std::string failing_backup;  // a backup id whose deletion the agent refuses
};

class CreateProjectTest : public ::testing::Test {
 protected:
  // The database comes first because the users, sessions and settings are written into it. The
  // agent starts last, when the key that answer() signs identity proofs with is already set.
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    state.setup().data_dir = dir.path();
    state.setup().agent_key = random_hex_token();
    state.http_client = HttpClient::build().value();
    owner = test::insert_user(dir.path(), "owner", true);
    member = test::insert_user(dir.path(), "member", false);
    owner_token = test::insert_session(dir.path(), owner);
    member_token = test::insert_session(dir.path(), member);
    // 4096 MiB and 100 GiB leave ample room for the default project of 256 MiB and 1 GiB, so the
    // budget matters only in tests that set their own limits.
    set_config(4096, 100);
    agent = std::make_unique<test::ScriptedHttpServer>(
        [this](const ScriptedRequest& r) { return answer(r); }, kAgentPort);
  }

  // Plays the agent for every request and picks the reply by target. "/projects" is compared
  // whole, so the longer repository and backup targets below it reach their own branches. A target
  // that no branch knows gets a 404.
  ScriptedResponse answer(const ScriptedRequest& r) {
    std::lock_guard lock(script.mu);
    auto json = [](int status, std::string body) {
      return ScriptedResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
    };
    // rfind() from position 0 is a prefix test. The prefix is 16 characters long, so substr(16) is
    // the challenge, which is signed with the agent key that the program under test also holds.
    if (r.target.rfind("/local/identity/", 0) == 0)
      return {200, {}, hmac_sha256_hex(state.fixed->agent_key, std::string(kAgentIdentityPrefix) + r.target.substr(16))};
    if (r.target == "/local/resolve") return json(script.resolve_status, script.resolve);
    if (r.target == "/local/catalog") return json(200, script.catalog);
    if (r.target == "/projects") return json(script.create_status, script.create_body);
    if (r.target.ends_with("/git-deploy")) return json(script.git_status, script.git_body);
    if (r.method == "DELETE" && r.target.find("/backups/") != std::string::npos) {
      // The emptiness check is needed because every string ends with the empty string: without it,
      // an unset failing_backup would refuse every deletion.
      if (!script.failing_backup.empty() && r.target.ends_with(script.failing_backup))
        return json(500, R"({"error":"engine unavailable"})");
      return json(200, "{}");
    }
    return json(404, R"({"error":"unexpected"})");
  }

  // Replaces the whole stored configuration. Memory is in MiB and disk in GiB, the units that the
  // budget tests calculate in.
  void set_config(uint32_t memory, uint32_t disk) {
    test::set_setting(dir.path(), "config",
                      R"({"mode":"desktop","memory":)" + std::to_string(memory) + R"(,"disk":)" +
                          std::to_string(disk) + R"(,"location":""})");
  }

  // Status stays 0 when the route produced no response at all, and json stays null when the body
  // is not valid JSON, so either case fails a comparison instead of stopping the test.
  struct Reply {
    unsigned status = 0;
    std::string body;
    Json json;
  };

  // Calls the handler's route as the frame does, the access check included.
  Reply call(RouteHandler handler, const std::string& token, Json body = nullptr) {
    // An empty token sends no authorization header at all, which is how the 401 cases are made.
    http::Request req;
    if (!token.empty()) req.set("authorization", "Bearer " + token);
    RequestContext ctx{state, req, {}, std::move(body)};
    auto res = test::await_task(rt, serve_route(route_of(handler), ctx));
    if (!res) return {};
    Reply r{res->result_int(), res->body(), nullptr};
    if (auto j = parse_json_strict(r.body)) r.json = *j;
    return r;
  }

  // Takes the body as it is, so a test can send values that the overload below could not express,
  // and can send an empty token.
  Reply create(const Json& body, const std::string& token) {
    return call(create_project_handler, token, body);
  }
  // Here an empty token stands for the owner. A request without a session therefore has to go
  // through the overload above.
  Reply create(const std::string& name = "Site", uint32_t storage = 1, const std::string& token = "") {
    Json body = {{"name", name}, {"key", "static-site"}, {"values", Json::object()}, {"storage", storage}};
    return create(body, token.empty() ? owner_token : token);
  }
  Json list(const std::string& token) { return call(list_projects_handler, token).json; }

  // Reads the store directly, not through a handler, so it also sees rows that a listing would
  // hide. The table name is joined into the SQL because a name cannot be bound as a parameter;
  // pass only literals.
  int64_t count(const std::string& table) {
    Db db = open_database(dir.path()).value();
    Statement st = db.prepare("SELECT COUNT(*) FROM " + table).value();
    EXPECT_TRUE(st.step().value());
    return st.integer(0);
  }
  // A stored project holding the given host ports, reserving memory and storage.
  std::string seed_project(const std::vector<int64_t>& ports, int64_t memory = 0, int64_t storage = 1,
                           const std::string& user = "") {
    // Writes the rows without the handlers or the agent. The spec is a single zero byte, not a
    // sealed plan, so a seeded project serves to occupy ports and budget and not to be deployed or
    // read with sealed_plan().
    Db db = open_database(dir.path()).value();
    std::string id = uuid_v4();
    Statement st = db.prepare(
                         "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
                         "VALUES(?,?,'seed','static-site',x'00','/srv',?,?,'running')")
                       .value();
    st.bind(1, id).bind(2, user.empty() ? owner : user).bind(3, memory).bind(4, storage);
    EXPECT_TRUE(st.run());
    // One transaction covers all the port rows, so seeding 999 ports costs one commit instead of
    // 999.
    EXPECT_TRUE(db.exec("BEGIN"));
    // Internal ports just count up from 1 to keep the rows distinct: {32000, 32001} is stored as
    // 32000 to 1 and 32001 to 2.
    int64_t internal = 1;
    for (int64_t p : ports) {
      Statement row = db.prepare("INSERT INTO ports VALUES(?,?,?,'tcp',0)").value();
      row.bind(1, p).bind(2, id).bind(3, internal++);
      EXPECT_TRUE(row.run());
    }
    EXPECT_TRUE(db.exec("COMMIT"));
    return id;
  }
  // Matches the whole target, so asking for "/projects" does not count repository deployments or
  // backup deletions. The results are copies and stay usable after further requests.
  std::vector<ScriptedRequest> agent_calls(const std::string& target) {
    std::vector<ScriptedRequest> out;
    for (auto& r : agent->requests())
      if (r.target == target) out.push_back(r);
    return out;
  }
  // Opens the stored plan with the vault key that is in the data directory now, so it works only
  // while that key is the one the plan was sealed with.
  Json sealed_plan(const std::string& id) {
    Db db = open_database(dir.path()).value();
    Statement st = db.prepare("SELECT spec FROM projects WHERE id=?").value();
    st.bind(1, id);
    EXPECT_TRUE(st.step().value());
    return decrypt_with_vault_key(dir.path(), st.blob(0)).value();
  }

  // Declaration order matters here: state is built from this runtime's executor, and members are
  // destroyed in reverse order, so the runtime outlives the state.
  Runtime rt;
  test::TempDir dir;
  AppState state = make_app_state(rt.executor());
  std::string owner, member, owner_token, member_token;
  AgentScript script;
  // Declared last and so destroyed first: the server's callback uses script and state, which must
  // still exist while it can run.
  std::unique_ptr<test::ScriptedHttpServer> agent;
};

// A socket another program holds on 127.0.0.1:port (TCP listener or UDP).
struct Held {
  // Never fails loudly: the outcome is left in ok, which a test has to assert before it relies on
  // the port being taken.
  Held(uint16_t port, int type = SOCK_STREAM) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A stream socket must also listen to count as held here; a datagram socket has no listening
    // state, so binding is enough for it.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
         (type != SOCK_STREAM || ::listen(fd, 4) == 0);
  }
  // Closing the socket gives the port back, so the port is held exactly as long as the object is
  // in scope.
  ~Held() { ::close(fd); }
  int fd = -1;
  bool ok = false;
};

// Each case is refused before the agent is asked. Where a body breaks several rules, the expected
// message shows which check comes first.
TEST_F(CreateProjectTest, RefusedRequestsStoreNothingAndTakeNoPort) {
  const std::string kFields = kProjectFieldsMessage;
  Json hundred_and_one = Json::object();
  // Makes F0 to F100, which is 101 entries, one more than the 100 that BoundsThatAreAccepted gets
  // through.
  for (int i = 0; i < 101; ++i) hundred_and_one["F" + std::to_string(i)] = "v";
  auto body = [](Json name, Json key, Json values, Json storage) {
    return Json{{"name", std::move(name)}, {"key", std::move(key)}, {"values", std::move(values)},
                {"storage", std::move(storage)}};
  };
  struct Case {
    const char* what;
    Json body;
    std::string token;
    unsigned status;
    std::string message;
    bool asks_agent = false;
  };
  const std::string o = owner_token;
  // Two cases pin down order. "template before bounds" also has an empty name and storage 0, yet
  // gets the template message. "65 bytes before trimming" is 1 + 63 + 1 bytes and would be 63 once
  // trimmed, so the length is measured on the name as sent.
  const std::vector<Case> cases = {
      {"no session", body("Site", "static-site", Json::object(), 1), "", 401, kUnauthorizedMessage},
      {"other template", body("Site", "nginx", Json::object(), 1), o, 400, kPreviewTemplateMessage},
      {"template before bounds", body("", "app", Json::object(), 0), o, 400, kPreviewTemplateMessage},
      {"empty name", body("", "static-site", Json::object(), 1), o, 400, kFields},
      {"only spaces", body(" \t\u00a0\u3000 ", "static-site", Json::object(), 1), o, 400, kFields},
      {"65 bytes", body(std::string(65, 'n'), "static-site", Json::object(), 1), o, 400, kFields},
      {"65 bytes before trimming", body(" " + std::string(63, 'n') + " ", "static-site", Json::object(), 1), o,
       400, kFields},
      {"storage 0", body("Site", "static-site", Json::object(), 0), o, 400, kFields},
      {"storage 501", body("Site", "static-site", Json::object(), 501), o, 400, kFields},
      {"101 values", body("Site", "static-site", hundred_and_one, 1), o, 400, kFields},
  };
  for (const auto& c : cases) {
    Reply r = create(c.body, c.token);
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    // Compares the whole object, so an additional member in the error reply would fail too.
    EXPECT_EQ(r.json, Json({{"error", c.message}})) << c.what;
  }
  EXPECT_TRUE(agent_calls("/local/resolve").empty()) << "no request got as far as the agent";
  EXPECT_EQ(count("projects"), 0);
  EXPECT_EQ(count("ports"), 0);
}

// The counterpart of the refused bounds: 64 bytes, 500 GiB and 100 values are the largest that
// pass.
TEST_F(CreateProjectTest, BoundsThatAreAccepted) {
  Json hundred = Json::object();
  for (int i = 0; i < 100; ++i) hundred["F" + std::to_string(i)] = "v";
  // The default 100 GiB would refuse the 500 GiB case on budget. The three projects need 1 + 500 +
  // 1 GiB plus 2 GiB each, 508 in all.
  set_config(100000, 2000);
  struct Case {
    std::string name;
    uint32_t storage;
    Json values;
    std::string stored_name;
  };
  // The second name loses its outer spaces, the wide U+2003 included, but keeps its inner spaces
  // and accented letters.
  const std::vector<Case> cases = {
      {std::string(64, 'n'), 1, Json::object(), std::string(64, 'n')},
      {"  My \u00e9t\u00e9 site\u2003 ", 500, Json::object(), "My \u00e9t\u00e9 site"},
      {"Values", 1, hundred, "Values"},
  };
  for (const auto& c : cases) {
    Json body = {{"name", c.name}, {"key", "static-site"}, {"values", c.values}, {"storage", c.storage}};
    Reply r = create(body, owner_token);
    ASSERT_EQ(r.status, 200u) << c.name << " " << r.body;
    Json listed = list(owner_token);
    ASSERT_FALSE(listed.empty());
    // The listing is newest first, so entry 0 is the project just created.
    EXPECT_EQ(listed[0]["id"], r.json["id"]);
    EXPECT_EQ(listed[0]["name"], c.stored_name);
    EXPECT_EQ(listed[0]["storage"], c.storage);
  }
  // The template values reach the agent unchanged, with the public port.
  auto resolves = agent_calls("/local/resolve");
  ASSERT_EQ(resolves.size(), 3u);
  Json last = parse_json_strict(resolves[2].body).value();
  EXPECT_EQ(last["key"], "static-site");
  EXPECT_EQ(last["values"], hundred);
  // The pool starts at 32000 and the two earlier projects hold one port each, 32000 and 32001, so
  // the third is offered 32002 before its plan is known.
  EXPECT_EQ(last["publicPort"], 32002);
}

TEST_F(CreateProjectTest, ConfigurationAndAgentFailuresStoreNothing) {
  struct Case {
    const char* what;
    // Changes stay in force for the cases after it, so the order of the table matters: the third
    // case restores a valid configuration and the fourth sets the agent's status back to 200.
    std::function<void()> arrange;
    unsigned status;
    std::string message;
  };
  // The memory cases surround the unsigned 32-bit range: 4294967296 is 2^32 and is refused as a
  // number, while 4294967295 still fits and fails only against the budget. The last case passes
  // both checks and is stopped by the database when the row is inserted.
  const std::vector<Case> cases = {
      {"no configuration",
       [&] { Db db = open_database(dir.path()).value(); EXPECT_TRUE(db.exec("DELETE FROM settings WHERE key='config'")); },
       400, kFinishSetupMessage},
      {"configuration of the wrong shape", [&] { test::set_setting(dir.path(), "config", R"({"mode":"desktop"})"); },
       400, "missing field `memory`"},
      {"agent refuses the values",
       [&] { set_config(4096, 100); script.resolve_status = 422; script.resolve = R"({"error":"Title is required."})"; },
       400, "Title is required."},
      {"agent says something that is not JSON",
       [&] { script.resolve_status = 200; script.resolve = "<html>"; }, 400, kAgentInvalidReply},
      {"memory missing", [&] { script.resolve = R"({"volumePath":"/srv","httpPort":80})"; }, 400, kInvalidMemoryMessage},
      {"memory negative", [&] { script.resolve = R"({"volumePath":"/srv","memLimitMb":-1})"; }, 400, kInvalidMemoryMessage},
      {"memory a float", [&] { script.resolve = R"({"volumePath":"/srv","memLimitMb":256.5})"; }, 400, kInvalidMemoryMessage},
      {"memory as text", [&] { script.resolve = R"({"volumePath":"/srv","memLimitMb":"256"})"; }, 400, kInvalidMemoryMessage},
      {"memory beyond 32 bits", [&] { script.resolve = R"({"volumePath":"/srv","memLimitMb":4294967296})"; }, 400,
       kInvalidMemoryMessage},
      {"memory at 32 bits is only over budget", [&] { script.resolve = R"({"volumePath":"/srv","memLimitMb":4294967295})"; },
       400, kBudgetMessage},
      {"plan that is not an object", [&] { script.resolve = "[1]"; }, 400, kInvalidMemoryMessage},
      {"no volume path", [&] { script.resolve = R"({"memLimitMb":64,"httpPort":80})"; }, 400,
       "NOT NULL constraint failed: projects.root"},
  };
  for (const auto& c : cases) {
    {
      // The inner block releases the lock before create() below, whose requests need it in
      // answer().
      std::lock_guard lock(script.mu);
      c.arrange();
    }
    Reply r = create();
    EXPECT_EQ(r.status, c.status) << c.what << " " << r.body;
    EXPECT_EQ(r.json, Json({{"error", c.message}})) << c.what;
    EXPECT_EQ(count("projects"), 0) << c.what;
    EXPECT_EQ(count("ports"), 0) << c.what;
  }
  // Not one of the cases got as far as a deployment.
  EXPECT_TRUE(agent_calls("/projects").empty());
}

TEST_F(CreateProjectTest, NoAgentOnThePortIsTheClientsMessage) {
  // Stops the server and frees the port, so the identity proof, the first thing asked of the
  // agent, finds nobody there.
  agent.reset();
  Reply r = create();
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json, Json({{"error", kAgentIdentityOffline}}));
  EXPECT_EQ(count("projects"), 0);
}

TEST_F(CreateProjectTest, BudgetLimitsMemoryAndStorage) {
  seed_project({}, 3584, 10);  // reserves 3584 MiB and 12 GiB
  // Leaves 4096 - 3584 = 512 MiB, so 513 is one too many and 512 fits exactly. For storage, 12 +
  // 11 + 2 = 25 GiB is over 24 and 12 + 10 + 2 = 24 fits. The fitting case comes last because it
  // uses up what the others are measured against.
  set_config(4096, 24);
  struct Case {
    int64_t memory;
    uint32_t storage;
    bool fits;
  };
  // With 12 GiB reserved of 24, a new project may have 24 - 12 - 2 = 10 GiB.
  const std::vector<Case> cases = {{513, 1, false}, {256, 11, false}, {512, 10, true}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.mu);
      Json plan = parse_json_strict(kStaticPlan).value();
      plan["memLimitMb"] = c.memory;
      script.resolve = to_compact(plan);
    }
    Reply r = create("Budget", c.storage);
    if (c.fits) {
      EXPECT_EQ(r.status, 200u) << r.body;
    } else {
      EXPECT_EQ(r.status, 400u) << c.memory << " " << c.storage;
      EXPECT_EQ(r.json, Json({{"error", kBudgetMessage}}));
      // Only the seeded project is there; the refused one left no row.
      EXPECT_EQ(count("projects"), 1);
    }
  }
  EXPECT_STREQ(kBudgetMessage,
               "This project exceeds the machine\xE2\x80\x99s available memory or storage budget.");
  // Now everything is spent: a project of 0 MiB still needs its storage and 2 GiB.
  {
    std::lock_guard lock(script.mu);
    // Zero memory passes the memory check, so only storage can refuse this one: all 24 GiB are
    // reserved and it would need 1 + 2 more.
    script.resolve = R"({"volumePath":"/srv","memLimitMb":0})";
  }
  EXPECT_EQ(create("Nothing left", 1).json, Json({{"error", kBudgetMessage}}));
  EXPECT_EQ(count("projects"), 2);
  // The seeded project has no ports and the accepted one has its single HTTP port.
  EXPECT_EQ(count("ports"), 1);
}

// Ports are passed over for two reasons, a row in the store and a socket on the machine, and the
// search goes on with the next number.
TEST_F(CreateProjectTest, HostPortsSkipStoredAndHeldPorts) {
  seed_project({32000, 32001});
  Held tcp(32002);
  // Held for UDP only, this makes the UDP mapping skip 32005.
  Held udp(32005, SOCK_DGRAM);
  ASSERT_TRUE(tcp.ok && udp.ok);
  {
    std::lock_guard lock(script.mu);
    Json plan = parse_json_strict(kStaticPlan).value();
    // Only 25565 adds a mapping: 80 is already the HTTP port, 70000 is above 65535 and "25" is
    // text. In the UDP list 25565 is already mapped for TCP, which leaves 19132.
    plan["tcpPorts"] = Json::array({80, 25565, 70000, "25"});
    plan["udpPorts"] = Json::array({25565, 19132});
    plan["git"] = nullptr;
    script.resolve = to_compact(plan);
  }
  Reply r = create("Ports");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json["id"];
  EXPECT_TRUE(is_uuid_v4_lower(id)) << id;
  // The public port is chosen before the plan is requested: 32000 and 32001 are stored and 32002
  // is held, so the agent is told 32003.
  EXPECT_EQ(parse_json_strict(agent_calls("/local/resolve").at(0).body).value()["publicPort"], 32003);

  Json listed = list(owner_token);
  ASSERT_EQ(listed.size(), 2u);
  // The HTTP port gets the announced 32003, 25565 the next free 32004, and 19132 gets 32006
  // because 32005 is held.
  EXPECT_EQ(to_compact(listed[0]["ports"]),
            R"([{"http":true,"internal":80,"port":32003,"proto":"tcp"},)"
            R"({"http":false,"internal":25565,"port":32004,"proto":"tcp"},)"
            R"({"http":false,"internal":19132,"port":32006,"proto":"udp"}])");
  EXPECT_EQ(listed[0]["status"], "running");

  // The sealed plan carries the additions; the deployment body is that plan, and
  // a null "git" asks for no repository deployment.
  Json plan = sealed_plan(id);
  EXPECT_EQ(plan["id"], id);
  EXPECT_EQ(plan["storageGb"], 1);
  // Comparing text also checks the order, HTTP port first, then TCP, then UDP. Sorted keys would
  // begin with 19132.
  EXPECT_EQ(to_compact(plan["ports"]), R"({"80":32003,"25565":32004,"19132":32006})");
  EXPECT_EQ(plan["secrets"]["SITE_SECRET"], "hush");
  auto deploys = agent_calls("/projects");
  ASSERT_EQ(deploys.size(), 1u);
  Json sent = parse_json_strict(deploys[0].body).value();
  EXPECT_FALSE(sent.contains("git"));
  EXPECT_EQ(sent["ports"], plan["ports"]);
  EXPECT_EQ(agent->request_count(), 4u) << "two identity proofs, resolve, deploy";
}

TEST_F(CreateProjectTest, ConcurrentCreationsNeverShareAPort) {
  // A slow agent keeps the first creation between its port choice and its insert
  // while the others arrive; the change lock makes them wait instead of choosing
  // the same free port.
  agent.reset();
  // The earlier server had to be released first: assigning alone would construct the new one while
  // the old one still held the fixed port.
  agent = std::make_unique<test::ScriptedHttpServer>(
      [this](const ScriptedRequest& r) {
        ScriptedResponse res = answer(r);
        // Only the plan request is slow, because it lies between choosing the public port and
        // storing it.
        if (r.target == "/local/resolve") res.delay_before_headers = std::chrono::milliseconds(150);
        return res;
      },
      kAgentPort);
  constexpr int kCreations = 3;
  std::vector<http::Request> requests(kCreations);
  // Contexts are held by pointer, so growing the vector does not move one that an already started
  // coroutine was given.
  std::vector<std::unique_ptr<RequestContext>> contexts;
  std::vector<std::future<std::optional<http::Response>>> replies;
  for (int i = 0; i < kCreations; ++i) {
    requests[i].set("authorization", "Bearer " + owner_token);
    Json body = {{"name", "Concurrent " + std::to_string(i)}, {"key", "static-site"},
                 {"values", Json::object()}, {"storage", 1}};
    contexts.push_back(std::make_unique<RequestContext>(RequestContext{state, requests[i], {}, body}));
    // co_spawn with use_future returns at once, so all three requests are under way before the
    // first reply is waited for.
    replies.push_back(asio::co_spawn(
        rt.executor(), serve_route(route_of(create_project_handler), *contexts.back()),
        asio::use_future));
  }
  for (auto& reply : replies) {
    auto res = reply.get();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u) << res->body();
  }
  // A set drops duplicates, so it can equal three ports only if no two projects share one. Which
  // project gets which port is left open.
  std::set<int64_t> ports;
  for (const auto& project : list(owner_token)) ports.insert(project["ports"][0]["port"].get<int64_t>());
  EXPECT_EQ(ports, (std::set<int64_t>{32000, 32001, 32002}));
}

TEST_F(CreateProjectTest, PortTransportLearnsTheNewPorts) {
  // Has to be stored before the creation, which is when the new ports are handed to the transport.
  test::set_setting(dir.path(), "portTransport", "all");
  Reply r = create("Bridged");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(state.port_transports->entries.count(32000), 1u);
  // The scripted agent starts no container and so opens no project port; a busy 32000 can only be
  // the transport's listener.
  EXPECT_FALSE(port_is_free(32000)) << "the transport listens on the project's host port";
}

// With no HTTP port, the first UDP port takes the public port 32000 and the next takes 32001.
// Neither is marked as http.
TEST_F(CreateProjectTest, WithoutHttpPortTheFirstListedPortIsPublic) {
  {
    std::lock_guard lock(script.mu);
    script.resolve = R"({"volumePath":"/data","memLimitMb":64,"tcpPorts":[],"udpPorts":[19132,19133]})";
  }
  Reply r = create("Udp");
  ASSERT_EQ(r.status, 200u) << r.body;
  Json ports = list(owner_token)[0]["ports"];
  EXPECT_EQ(to_compact(ports), R"([{"http":false,"internal":19132,"port":32000,"proto":"udp"},)"
                               R"({"http":false,"internal":19133,"port":32001,"proto":"udp"}])");
}

TEST_F(CreateProjectTest, PoolExhaustion) {
  std::vector<int64_t> all_but_one;
  // Fills 32000 to 32998, which is 999 ports, and leaves only 32999.
  for (int64_t p = 32000; p < 32999; ++p) all_but_one.push_back(p);
  seed_project(all_but_one);
  {
    std::lock_guard lock(script.mu);
    script.resolve = R"({"volumePath":"/srv","memLimitMb":64,"httpPort":80,"tcpPorts":[443]})";
  }
  // The plan needs two ports, for 80 and 443. The first can have 32999 and the second finds
  // nothing, so the whole project is refused and the counts below must not have moved.
  Reply two = create("Two ports");
  EXPECT_EQ(two.json, Json({{"error", kPortsExhaustedMessage}}));
  EXPECT_EQ(count("projects"), 1);
  EXPECT_EQ(count("ports"), 999);
  // The last free port held by another program: no public port at all, and the agent
  // is not asked.
  Held held(32999);
  ASSERT_TRUE(held.ok);
  // The refused request above has already asked for a plan, so the check compares with this count,
  // not with zero.
  size_t resolves = agent_calls("/local/resolve").size();
  Reply none = create("None");
  EXPECT_EQ(none.json, Json({{"error", kAllPortsInUseMessage}}));
  EXPECT_EQ(agent_calls("/local/resolve").size(), resolves);
}

// The rule comes from the plan, so the agent is asked and a public port chosen before the member
// is refused. Neither may leave a trace.
TEST_F(CreateProjectTest, OwnerOnlyTemplateIsRefusedToMembers) {
  {
    std::lock_guard lock(script.mu);
    Json plan = parse_json_strict(kStaticPlan).value();
    plan["ownerOnly"] = true;
    script.resolve = to_compact(plan);
  }
  Reply r = create("Mine", 1, member_token);
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(r.json, Json({{"error", kForbiddenMessage}}));
  EXPECT_EQ(count("projects"), 0);
  EXPECT_TRUE(port_is_free(32000)) << "the probed public port stays free";
  // The same plan succeeds for the owner, so the refusal depended on the caller and not on the
  // template.
  EXPECT_EQ(create("Theirs", 1, owner_token).status, 200u);
}

// Unlike a refused request, a failed deployment comes after the project is stored: the caller gets
// a 400, but the row and its port remain and can be deployed again.
TEST_F(CreateProjectTest, FailedDeploymentKeepsTheProjectWithItsError) {
  {
    std::lock_guard lock(script.mu);
    script.create_status = 500;
    script.create_body = R"({"error":"pull access denied for nginx"})";
  }
  Reply r = create("Broken");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.json, Json({{"error", "pull access denied for nginx"}}));
  Json listed = list(owner_token);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "error");
  EXPECT_EQ(listed[0]["error"], "pull access denied for nginx");
  EXPECT_EQ(listed[0]["ports"].size(), 1u);
  const std::string id = listed[0]["id"];

  // A later deployment that succeeds clears the error.
  {
    std::lock_guard lock(script.mu);
    // Only the status changes and the body still carries the error text, so this also shows that
    // success is judged by the status.
    script.create_status = 201;
  }
  // Works from the stored project alone, without the template or values of the original request.
  Status again = test::await_task(rt, deploy_project(state, id));
  ASSERT_TRUE(again) << again.error().joined();
  listed = list(owner_token);
  EXPECT_EQ(listed[0]["status"], "running");
  EXPECT_EQ(listed[0]["error"], "");
}

// The "git" member is taken out of the plan sent to "/projects" and becomes the body of a second
// request, which is sent only after the first.
TEST_F(CreateProjectTest, RepositoryDeploymentFollowsTheProject) {
  const Json git = {{"repoUrl", "https://github.com/example/site"}, {"branch", "main"},
                    {"volumePath", "/usr/share/nginx/html"}, {"token", "tok"}};
  {
    std::lock_guard lock(script.mu);
    Json plan = parse_json_strict(kStaticPlan).value();
    plan["git"] = git;
    script.resolve = to_compact(plan);
  }
  Reply ok = create("Repo");
  ASSERT_EQ(ok.status, 200u) << ok.body;
  const std::string id = ok.json["id"];
  auto deploys = agent_calls("/projects");
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_FALSE(parse_json_strict(deploys[0].body).value().contains("git"));
  auto gits = agent_calls("/projects/" + id + "/git-deploy");
  ASSERT_EQ(gits.size(), 1u);
  EXPECT_EQ(parse_json_strict(gits[0].body).value(), git);
  // POST /projects comes first.
  auto all = agent->requests();
  // Both searches are certain to find their request, because exactly one of each was asserted
  // above; otherwise the zeros would mislead.
  size_t create_at = 0, git_at = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].target == "/projects") create_at = i;
    if (all[i].target.ends_with("/git-deploy")) git_at = i;
  }
  EXPECT_LT(create_at, git_at);

  // The repository step failing marks the project.
  {
    std::lock_guard lock(script.mu);
    // The container step still answers 201, so the failure can only come from the repository step.
    script.git_status = 502;
    script.git_body = R"({"error":"Repository not found"})";
  }
  // Only the id is passed, so the repository details must come from the sealed plan: "git" is left
  // out of the deployment body but kept in the store.
  Status failed = test::await_task(rt, deploy_project(state, id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Repository not found");
  EXPECT_EQ(list(owner_token)[0]["error"], "Repository not found");
  EXPECT_EQ(list(owner_token)[0]["status"], "error");
}

TEST_F(CreateProjectTest, PlanUnderAnotherKeyIsNotDeployedAndKeepsItsStatus) {
  Reply r = create("Sealed");
  ASSERT_EQ(r.status, 200u);
  const std::string id = r.json["id"];
  size_t before = agent_calls("/projects").size();
  // Replacing the key file leaves the stored plan sealed under a key that no longer exists, so it
  // cannot be opened.
  const std::string key = dir.file(kVaultKeyFile);
  ASSERT_EQ(std::remove(key.c_str()), 0);
  ASSERT_TRUE(write_new_private_file(key, random_hex_token()));
  Status s = test::await_task(rt, deploy_project(state, id));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kOpenFailedMessage);
  EXPECT_EQ(agent_calls("/projects").size(), before) << "nothing reaches the agent";
  // The failure comes before the deployment begins, so the project keeps the status and empty
  // error it had.
  EXPECT_EQ(list(owner_token)[0]["status"], "running");
  EXPECT_EQ(list(owner_token)[0]["error"], "");

  // An unknown id is reported as an error too, with the database's own message.
  Status missing = test::await_task(rt, deploy_project(state, uuid_v4()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Query returned no rows");
}

// A start after an abrupt stop: a project left "creating" is deployed again, and an
// unfinished backup leaves the store only once the agent confirms its deletion.
TEST_F(CreateProjectTest, StartUpResumesInterruptedCreationsAndDropsUnfinishedBackups) {
  Reply r = create("Interrupted");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json["id"];
  // One backup for each outcome: already finished, unfinished with its deletion confirmed, and
  // unfinished with its deletion refused.
  const std::string done = uuid_v4(), confirmed = uuid_v4(), refused = uuid_v4();
  {
    Db db = open_database(dir.path()).value();
    // Needs no WHERE clause because this is the only project in the store.
    ASSERT_TRUE(db.exec("UPDATE projects SET status='creating'"));
    // The size tells the kinds apart: a number marks a finished backup and NULL an unfinished one.
    // It is spliced into the SQL as text so that NULL can be written like a number.
    for (const auto& [backup, size] : std::vector<std::pair<std::string, const char*>>{
             {done, "42"}, {confirmed, "NULL"}, {refused, "NULL"}}) {
      Statement st = db.prepare(std::string("INSERT INTO backups VALUES(?,?,1,") + size + ")").value();
      st.bind(1, backup).bind(2, id);
      ASSERT_TRUE(st.run());
    }
  }
  {
    std::lock_guard lock(script.mu);
    script.failing_backup = refused;
  }
  // The creation above has already deployed once, so the start is measured against this count.
  size_t deploys_before = agent_calls("/projects").size();
  test::await_task(rt, run_startup_reconciliation(state, false));

  EXPECT_EQ(agent_calls("/projects").size(), deploys_before + 1);
  EXPECT_EQ(list(owner_token)[0]["status"], "running");
  EXPECT_EQ(agent_calls("/projects/" + id + "/backups/" + confirmed).size(), 1u);
  EXPECT_EQ(agent_calls("/projects/" + id + "/backups/" + refused).size(), 1u);
  EXPECT_TRUE(agent_calls("/projects/" + id + "/backups/" + done).empty())
      << "a finished backup is left alone";
  Db db = open_database(dir.path()).value();
  Statement st = db.prepare("SELECT id FROM backups ORDER BY id").value();
  std::set<std::string> left;
  while (st.step().value()) left.insert(st.text(0));
  // Only the confirmed backup is gone. The refused one keeps its row, so the store still knows of
  // a backup the agent may hold.
  EXPECT_EQ(left, (std::set<std::string>{done, refused}));
}

TEST_F(CreateProjectTest, ListingShowsEachCallerItsProjectsNewestFirst) {
  // A caller without projects gets an empty array, not null.
  EXPECT_EQ(list(member_token), Json::array());
  std::string first = create("Owner one").json["id"];
  std::string second = create("Member one", 1, member_token).json["id"];
  std::string third = create("Owner two").json["id"];
  auto ids = [](const Json& l) {
    std::vector<std::string> out;
    for (const auto& p : l) out.push_back(p["id"]);
    return out;
  };
  // The owner sees everyone's projects and the member only their own, both newest first.
  EXPECT_EQ(ids(list(owner_token)), (std::vector<std::string>{third, second, first}));
  EXPECT_EQ(ids(list(member_token)), (std::vector<std::string>{second}));
  Json view = list(member_token)[0];
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The exact list of keys means that a new member in the listing, such as part of the sealed
  // plan, fails here until it is added on purpose.
  EXPECT_EQ(keys, (std::vector<std::string>{"error", "id", "memory", "name", "ports", "preset", "status",
                                            "storage"}));
  EXPECT_EQ(view["memory"], 256);
  EXPECT_EQ(view["preset"], "static-site");
  EXPECT_EQ(call(list_projects_handler, "").status, 401u);

  // A member's access check for the owner's project is the same 404 as for no project.
  auto root = test::await_task(
      rt, find_project_root(dir.path(), SessionUser{member, "member", false}, first));
  ASSERT_FALSE(root);
  EXPECT_EQ(api_error_from(root.error()).status, 404);
  // The owner can reach a member's project, and the root found is the volumePath of its plan.
  EXPECT_EQ(test::await_task(rt, find_project_root(dir.path(), SessionUser{owner, "owner", true},
                                                   second))
                .value(),
            "/usr/share/nginx/html");
}

TEST_F(CreateProjectTest, CatalogKeepsTheCreatableTemplates) {
  struct Case {
    std::string catalog;
    std::string for_owner, for_member;
  };
  // Only static-site entries stay. A member loses those whose ownerOnly is the boolean true, so
  // the text "yes" hides nothing. The number 7 is dropped because it is not an object, and a
  // catalog that is not an array passes through unchanged.
  const std::vector<Case> cases = {
      {R"([{"key":"app","ownerOnly":false},{"key":"static-site","name":"Static website"},{"key":"minecraft"}])",
       R"([{"key":"static-site","name":"Static website"}])", R"([{"key":"static-site","name":"Static website"}])"},
      {R"([{"key":"static-site","ownerOnly":true}])", R"([{"key":"static-site","ownerOnly":true}])", "[]"},
      {R"([{"key":"static-site","ownerOnly":"yes"},{"key":"static-site","ownerOnly":false},7])",
       R"([{"key":"static-site","ownerOnly":"yes"},{"key":"static-site","ownerOnly":false}])",
       R"([{"key":"static-site","ownerOnly":"yes"},{"key":"static-site","ownerOnly":false}])"},
      {R"({"not":"an array"})", R"({"not":"an array"})", R"({"not":"an array"})"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(script.mu);
      script.catalog = c.catalog;
    }
    Reply o = call(catalog_handler, owner_token);
    EXPECT_EQ(o.status, 200u);
    // Compares the raw body, so the entries must also keep their order and the order of their
    // members.
    EXPECT_EQ(o.body, c.for_owner) << c.catalog;
    EXPECT_EQ(call(catalog_handler, member_token).body, c.for_member) << c.catalog;
  }
  EXPECT_EQ(call(catalog_handler, "").status, 401u);
}

// Checks the shape alone, without a server or store: an unknown member is accepted, while an
// absent one or one of the wrong type is refused.
TEST(NewProjectBody, ShapeIsCheckedMemberByMember) {
  struct Case {
    const char* body;
    bool fits;
    std::string error;  // checked when not empty
  };
  // Storage must be an unsigned 32-bit integer: -1, 4294967296 (2^32) and 1.0 are all refused, the
  // last for being written as a float even though its value is whole.
  const std::vector<Case> cases = {
      {R"({"name":"a","key":"k","values":{},"storage":1,"extra":true})", true, ""},
      {R"({"key":"k","values":{},"storage":1})", false, "missing field `name`"},
      {R"({"name":"a","key":"k","values":{"A":1},"storage":1})", false,
       "invalid type for field `values`: integer, expected a string"},
      {R"({"name":"a","key":"k","values":[],"storage":1})", false,
       "invalid type for field `values`: sequence, expected a map"},
      {R"({"name":"a","key":"k","values":{}})", false, "missing field `storage`"},
      {R"({"name":"a","key":"k","values":{},"storage":-1})", false, ""},
      {R"({"name":"a","key":"k","values":{},"storage":4294967296})", false, ""},
      {R"({"name":"a","key":"k","values":{},"storage":1.0})", false, ""},
      {R"([])", false, ""},
  };
  for (const auto& c : cases) {
    Status s = kNewProjectBody.check(parse_json_strict(c.body).value());
    EXPECT_EQ(s.ok(), c.fits) << c.body;
    if (s.ok()) continue;
    // Every refusal carries this code, also in the cases whose message is left open.
    EXPECT_EQ(s.error().code(), kJsonDataError) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(s.error().message(), c.error) << c.body;
    }
  }
  EXPECT_STREQ(kNewProjectBody.name, "struct New");
}

}  // namespace
}  // namespace cv
