// Project actions against a scripted agent on the agent port (in a private network
// namespace): the requests each action sends, which actions wait for the change
// lock, the backup budget, the access rule, the write action's own request and the
// order of deletion.
#include "projects/actions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "api_error.h"
#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/limits.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "store/projects.h"
#include "projects/vault.h"
#include "runtime/agent_client.h"
#include "store/database.h"
#include "support/await_task.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedRequest;
using test::ScriptedResponse;
using namespace std::chrono_literals;

// The agent's port is fixed, so this process moves into a network namespace of its
// own (loopback only) before any thread exists; every thread made later shares it.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// Used on both sides: SetUp gives it to the application state, and FakeAgent computes its identity
// proof with it. With two different values every agent request would be refused.
const std::string kKey = "9a0c3b8e9a1d2c4b6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f";
const std::vector<std::string> kAllActions = {
    "state", "files", "read", "backups", "stop", "start", "restart", "retry",
    "write", "mkdir", "create-file", "backup", "restore", "remove-backup", "delete"};

ScriptedResponse json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// A workload agent that proves its identity honestly and answers every other request
// from a table keyed by "METHOD path" (the query left off), {"ok":true} by default.
// Requests other than the identity proof are recorded in order.
class FakeAgent {
 public:
  FakeAgent()
      : server_([this](const ScriptedRequest& req) { return answer(req); }, kAgentPort) {}

  // Replaces an earlier reply for the same key, which lets a test change the agent's behaviour
  // between two actions. The key has no query, for example "GET /projects/<id>/state".
  void on(const std::string& key, ScriptedResponse reply) {
    std::lock_guard lock(mu_);
    replies_[key] = std::move(reply);
  }
  // Leaves out the identity exchange, so tests can count just the requests an action itself
  // causes.
  std::vector<ScriptedRequest> calls() const {
    std::vector<ScriptedRequest> out;
    for (auto& r : server_.requests())
      if (r.target.rfind("/local/identity/", 0) != 0) out.push_back(r);
    return out;
  }
  // Unlike the keys given to on(), these lines keep the query.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> out;
    for (auto& r : calls()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  ScriptedResponse answer(const ScriptedRequest& req) {
    if (req.target.rfind("/local/identity/", 0) == 0) {
      std::string nonce = req.target.substr(std::string("/local/identity/").size());
      // The proof is the HMAC of the fixed prefix followed by the nonce, so it has to be computed
      // anew for each request and cannot come from the table.
      return {200, {}, hmac_sha256_hex(kKey, std::string(kAgentIdentityPrefix) + nonce)};
    }
    // Without a '?' find returns npos, and substr then keeps the whole target.
    std::string path = req.target.substr(0, req.target.find('?'));
    std::lock_guard lock(mu_);
    auto it = replies_.find(req.method + " " + path);
    if (it != replies_.end()) return it->second;
    return json(200, R"({"ok":true})");
  }

  // Guards replies_, which the test changes through on() while the server may be answering.
  mutable std::mutex mu_;
  std::map<std::string, ScriptedResponse> replies_;
  // Declared last, so it starts after the mutex and the table its handler uses and is destroyed
  // before them.
  ScriptedHttpServer server_;
};

// On status 200 reply holds the parsed body and message is empty; otherwise message holds the
// error text and reply stays null.
struct Outcome {
  int status = 200;  // 200 on success, else the error's HTTP status
  std::string message;
  Json reply;
};

// Runs the real route, session check and store inside the test process, without a listening
// service. Only the agent is played by a server, which each test creates on the fixed port when it
// needs one.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    state.http_client = *client;
    state.setup().agent_key = kKey;
    state.setup().data_dir = dir.path();
    // The tables must exist before the users and sessions below are inserted.
    ASSERT_TRUE(init_database(dir.path()).ok());
    owner_id = test::insert_user(dir.path(), "olivia", true);
    member_id = test::insert_user(dir.path(), "mark", false);
    owner_token = test::insert_session(dir.path(), owner_id);
    member_token = test::insert_session(dir.path(), member_id);
  }
  // The limits are shared by the whole process, so a test that shortens one must not pass it on to
  // the next.
  void TearDown() override { mutable_limits() = Limits{}; }

  // A project row owned by `user`; its plan is sealed for real so retry can open it.
  std::string add_project(const std::string& user, const std::string& root = "/data",
                          int storage = 1, const std::string& status = kStatusRunning) {
    std::string id = uuid_v4();
    Json plan = {{"id", id}, {"image", "nginx:alpine"}, {"volumePath", root}, {"storageGb", storage}};
    // Sealed with the vault key of this test's data directory, the same directory the application
    // state uses.
    auto sealed = encrypt_with_vault_key(dir.path(), plan);
    EXPECT_TRUE(sealed);
    Db db = *open_database(dir.path());
    // Each row starts with the error 'old failure', so a test can see whether an action cleared
    // the text: "running/old failure" becomes "stopped/" after a successful stop.
    Statement st = *db.prepare(
        "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status,error) "
        "VALUES(?,?,'site','static-site',?,?,256,?,?,'old failure')");
    st.bind(1, id).bind(2, user).bind_blob(3, *sealed).bind(4, root).bind(5, int64_t{storage});
    st.bind(6, status);
    EXPECT_TRUE(st.run().ok());
    Statement port = *db.prepare("INSERT INTO ports VALUES(?,?,80,'tcp',1)");
    // Counts up from 32000, so several projects in one test get different ports.
    port.bind(1, int64_t{32000 + next_port_++}).bind(2, id);
    EXPECT_TRUE(port.run().ok());
    return id;
  }
  void add_backup(const std::string& project, const std::string& id, int64_t created,
                  std::optional<int64_t> size) {
    Db db = *open_database(dir.path());
    Statement st = *db.prepare("INSERT INTO backups VALUES(?,?,?,?)");
    st.bind(1, id).bind(2, project).bind(3, created);
    // A missing size is stored as NULL, which marks a backup that has not finished.
    if (size) st.bind(4, *size);
    else st.bind_null(4);
    EXPECT_TRUE(st.run().ok());
  }
  // Rows of `sql` (one text or integer column) as texts; NULL as "null".
  std::vector<std::string> rows(const std::string& sql, const std::string& param = "") {
    // Opens its own connection for each call, so it sees what the actions have committed. It also
    // serves for statements without a result, such as DELETE: the single step carries them out and
    // the list stays empty.
    Db db = *open_database(dir.path());
    Statement st = *db.prepare(sql);
    // An empty parameter is not bound, so it can be left out only where the SQL has no
    // placeholder.
    if (!param.empty()) st.bind(1, param);
    std::vector<std::string> out;
    while (*st.step()) {
      if (st.is_null(0)) out.push_back("null");
      else if (st.type(0) == SQLITE_INTEGER) out.push_back(std::to_string(st.integer(0)));
      else out.push_back(st.text(0));
    }
    return out;
  }
  std::string status_of(const std::string& id) {
    // Joins both columns, for example "error/pull failed", or "running/" when there is no error.
    auto r = rows("SELECT status||'/'||error FROM projects WHERE id=?", id);
    return r.empty() ? "(gone)" : r[0];
  }

  // The request is shared because the coroutine uses it after the function that created it has
  // returned. An empty token leaves the header out and makes the caller anonymous.
  std::shared_ptr<http::Request> request_for(const std::string& token) {
    auto req = std::make_shared<http::Request>(http::bhttp::verb::post, "/", 11);
    if (!token.empty()) req->set(http::bhttp::field::authorization, "Bearer " + token);
    return req;
  }

  // Starts an action on the runtime through the route, as the frame serves it (the
  // session checked first); the future yields its outcome.
  std::future<Outcome> start(const std::string& token, const std::string& project,
                             const std::string& act, Action body = {}) {
    auto req = request_for(token);
    Json json = {{"path", body.path}, {"content", body.content}, {"backup", body.backup}};
    // The lambda captures nothing and takes all it needs by value. Parameters are copied into the
    // coroutine frame, while captures would vanish with the lambda when start() returns.
    auto task = [](AppState st, std::shared_ptr<http::Request> r, std::string p, std::string a,
                   Json b) -> Task<Outcome> {
      RequestContext ctx{st, *r, {{"id", p}, {"act", a}}, std::move(b)};
      // Going through serve_route includes the session check and turns errors into responses, so
      // the tests see status codes and messages as a client would.
      std::optional<http::Response> res = co_await serve_route(route_of(project_action_handler), ctx);
      Outcome o;
      o.status = static_cast<int>(res->result_int());
      auto parsed = parse_json_strict(res->body());
      if (o.status == 200) {
        o.reply = *parsed;
      } else {
        o.message = (*parsed)["error"].get<std::string>();
      }
      co_return o;
    };
    // Returns at once, and the action runs on the runtime. The state is copied, but change_lock is
    // a shared pointer, so a guard held by the test does block the action.
    return asio::co_spawn(rt.executor(), task(state, req, project, act, std::move(json)),
                          asio::use_future);
  }
  // Waits without a time limit. A test that holds the change lock must use start() for changing
  // actions, or it would wait for itself.
  Outcome act(const std::string& token, const std::string& project, const std::string& name,
              Action body = {}) {
    return start(token, project, name, std::move(body)).get();
  }

  // Takes the lock on the runtime and hands the guard to the test, which ends the hold with
  // release() or by destroying it.
  AsyncMutex::Guard hold_change_lock() {
    auto lock = [](std::shared_ptr<AsyncMutex> m) -> Task<AsyncMutex::Guard> {
      co_return co_await m->lock();
    };
    return test::await_task(rt, lock(state.locks.change_lock));
  }

  // Comes before state, which is built from its executor, and is therefore destroyed after it.
  Runtime rt;
  AppState state = make_app_state(rt.executor());
  test::TempDir dir;
  std::string owner_id, member_id, owner_token, member_token;
  int next_port_ = 0;
};

const Json kOk = {{"ok", true}};

TEST(QueryEncoding, EncodesValuesAsFormUrlencoded) {
  struct Case {
    std::string in, out;
  };
  // A space becomes "+", and only letters, digits and * - . _ stay as they are, so "~" is encoded.
  // Encoding works on bytes: the accented letter is two bytes in UTF-8 and gives two escapes, and
  // a lone 0xFF is encoded as well. The NUL case needs the explicit length 5, or the string would
  // end at the NUL.
  std::vector<Case> cases = {
      {"", ""},
      {"a b&c.txt", "a+b%26c.txt"},
      {"/data", "%2Fdata"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"~!'()", "%7E%21%27%28%29"},
      {"+%=?#", "%2B%25%3D%3F%23"},
      {"caf\u00e9", "caf%C3%A9"},
      {"line\nnext\t", "line%0Anext%09"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"\xff", "%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_query_value(c.in), c.out) << c.in;
  EXPECT_EQ(file_query("/data", "a b&c.txt"), "?root=%2Fdata&path=a+b%26c.txt");
}

TEST(ActionBody, MissingAndNullMembersAreEmptyText) {
  // One missing member, one null and one unknown: the first two become empty text, and the third
  // is ignored although it is a number.
  auto a = deserialize_action(Json::parse(R"({"path":"x","backup":null,"other":5})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->path, "x");
  EXPECT_EQ(a->content, "");
  EXPECT_EQ(a->backup, "");
  struct Case {
    std::string body;
    std::string fragment;
  };
  // A present member must be text: numbers, booleans and arrays are refused, and the message names
  // the member. A body that is not an object has no member to name, so there the message names the
  // type.
  for (const Case& c : std::vector<Case>{{R"({"path":5})", "`path`"},
                                         {R"({"content":true})", "`content`"},
                                         {R"({"backup":[]})", "`backup`"},
                                         {R"([])", "struct Action"}}) {
    auto bad = deserialize_action(Json::parse(c.body));
    ASSERT_FALSE(bad) << c.body;
    EXPECT_EQ(bad.error().code(), kJsonDataError);
    EXPECT_NE(bad.error().message().find(c.fragment), std::string::npos) << bad.error().message();
  }
}

TEST_F(ActionsTest, ReadingActionsPassTheAgentReplyOn) {
  FakeAgent agent;
  std::string id = add_project(owner_id, "/data");
  std::string base = "/projects/" + id;
  agent.on("GET " + base + "/state", json(200, R"({"status":"running","running":true})"));
  agent.on("GET " + base + "/files/list", json(200, R"({"path":"a b&c.txt","entries":[]})"));
  agent.on("GET " + base + "/files/content", json(200, R"({"size":2,"content":"hi","binary":false})"));
  struct Case {
    std::string act;
    std::string target;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"state", base + "/state", R"({"status":"running","running":true})"},
      {"files", base + "/files/list?root=%2Fdata&path=a+b%26c.txt", R"({"path":"a b&c.txt","entries":[]})"},
      {"read", base + "/files/content?root=%2Fdata&path=a+b%26c.txt",
       R"({"size":2,"content":"hi","binary":false})"},
  };
  // The agent's list of calls grows over the cases, so i + 1 entries after case i mean exactly one
  // request per action.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].act);
    // The same path goes to all three actions; state ignores it, as its expected target has no
    // query.
    Outcome o = act(owner_token, id, cases[i].act, Action{"a b&c.txt", "", ""});
    ASSERT_EQ(o.status, 200) << o.message;
    EXPECT_EQ(to_compact(o.reply), cases[i].reply);  // member order kept
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method, "GET");
    EXPECT_EQ(calls[i].target, cases[i].target);
    EXPECT_EQ(calls[i].body, "");
    EXPECT_EQ(calls[i].header("authorization"), "Bearer " + kKey);
  }
  // An agent failure is 400 with the agent client's sentence.
  agent.on("GET " + base + "/state", json(500, R"({"error":"no such container"})"));
  // The agent's 500 reaches the caller as 400, with the text from the agent's own error member.
  Outcome failed = act(owner_token, id, "state");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message, "no such container");
}

TEST_F(ActionsTest, BackupsListsFinishedOnesNewestFirstWithoutTheAgent) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  // Its backup, created at 200, would fall between the two expected entries if the query were not
  // limited to the project.
  std::string other = add_project(owner_id);
  add_backup(id, "b-old", 100, 10);
  add_backup(id, "b-new", 300, 30);
  add_backup(id, "b-running", 400, std::nullopt);
  add_backup(other, "b-other", 200, 20);
  Outcome o = act(owner_token, id, "backups");
  ASSERT_EQ(o.status, 200) << o.message;
  EXPECT_EQ(to_compact(o.reply),
            R"([{"created":300,"id":"b-new","size":30},{"created":100,"id":"b-old","size":10}])");
  // The list comes from the store alone, so it works while the agent is idle or busy.
  EXPECT_TRUE(agent.calls().empty());
}

TEST_F(ActionsTest, OnlyChangingActionsWaitForTheChangeLock) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  AsyncMutex::Guard held = hold_change_lock();
  for (const char* reading : {"state", "files", "read", "backups"}) {
    auto f = start(owner_token, id, reading);
    // The time limit turns a reading action that waits for the lock into a test failure, where
    // get() alone would hang.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << reading << " waited for the lock";
    EXPECT_EQ(f.get().status, 200) << reading;
  }
  // A changing action, and an unknown name (which is judged only under the lock).
  auto stop = start(owner_token, id, "stop");
  auto unknown = start(owner_token, id, "explode");
  // A timeout is the wanted result here: the action is still waiting. The short wait on the next
  // line is enough, because both actions were started before these 300 ms.
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(unknown.wait_for(10ms), std::future_status::timeout);
  // Nothing may be written before the lock is obtained, so status and error text are still the
  // initial ones.
  EXPECT_EQ(status_of(id), "running/old failure");
  held.release();
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  Outcome stopped = stop.get();
  EXPECT_EQ(stopped.status, 200) << stopped.message;
  EXPECT_EQ(stopped.reply, kOk);
  Outcome u = unknown.get();
  EXPECT_EQ(u.status, 404);
  EXPECT_EQ(u.message, kNotFoundMessage);
  // A successful stop sets the status and also clears the old error.
  EXPECT_EQ(status_of(id), "stopped/");
}

TEST_F(ActionsTest, ProjectDeletedWhileWaitingForTheLockIs404) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  AsyncMutex::Guard held = hold_change_lock();
  auto stop = start(owner_token, id, "stop");
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout);
  // Removes the row while the action waits. The action must therefore look the project up under
  // the lock; a copy read earlier would send a stop for a project that is gone.
  rows("DELETE FROM projects WHERE id=?", id);
  held.release();
  Outcome o = stop.get();
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(o.message, kNotFoundMessage);
  EXPECT_TRUE(agent.calls().empty());
}

TEST_F(ActionsTest, PowerAndFolderActionsSendOneRequestEach) {
  FakeAgent agent;
  std::string id = add_project(owner_id, "/srv/www");
  std::string base = "/projects/" + id;
  struct Case {
    std::string act;
    std::string call;
    std::string status;  // stored afterwards
  };
  // The cases run in order on one project. The folder actions come last and expect "running/", the
  // status left by restart, because they do not change it.
  std::vector<Case> cases = {
      {"stop", "POST " + base + "/stop", "stopped/"},
      {"start", "POST " + base + "/start", "running/"},
      {"stop", "POST " + base + "/stop", "stopped/"},
      {"restart", "POST " + base + "/restart", "running/"},
      {"mkdir", "POST " + base + "/files/mkdir?root=%2Fsrv%2Fwww&path=new+dir", "running/"},
      {"create-file", "POST " + base + "/files/create?root=%2Fsrv%2Fwww&path=new+dir", "running/"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].act);
    // All actions get the path "new dir". Only the folder actions use it, encoded as "new+dir" and
    // preceded by the project's root.
    Outcome o = act(owner_token, id, cases[i].act, Action{"new dir", "", ""});
    ASSERT_EQ(o.status, 200) << o.message;
    EXPECT_EQ(o.reply, kOk);
    auto calls = agent.calls();
    ASSERT_EQ(calls.size(), i + 1);
    EXPECT_EQ(calls[i].method + " " + calls[i].target, cases[i].call);
    EXPECT_EQ(calls[i].body, "");
    EXPECT_EQ(status_of(id), cases[i].status);
  }
  // A refused stop leaves the status as it was.
  agent.on("POST " + base + "/stop", json(409, R"({"error":"busy"})"));
  // The stored status changes only after the agent has agreed, so a refusal keeps "running" and
  // stores no error.
  Outcome refused = act(owner_token, id, "stop");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.message, "busy");
  EXPECT_EQ(status_of(id), "running/");
}

TEST_F(ActionsTest, RetryDeploysTheStoredPlanAgain) {
  FakeAgent agent;
  std::string id = add_project(owner_id, "/data", 1, kStatusError);
  Outcome o = act(owner_token, id, "retry");
  ASSERT_EQ(o.status, 200) << o.message;
  EXPECT_EQ(o.reply, kOk);
  auto calls = agent.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method + " " + calls[0].target, "POST /projects");
  // The image occurs only in the sealed plan, so finding it in the request shows that the plan was
  // opened and sent again.
  EXPECT_NE(calls[0].body.find("\"image\":\"nginx:alpine\""), std::string::npos);
  EXPECT_EQ(status_of(id), "running/");

  agent.on("POST /projects", json(500, R"({"error":"pull failed"})"));
  Outcome failed = act(owner_token, id, "retry");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message, "pull failed");
  // Unlike a refused stop, a failed retry is recorded: the status becomes error and the agent's
  // text is stored with it.
  EXPECT_EQ(status_of(id), "error/pull failed");
}

TEST_F(ActionsTest, MembersGet404ForEveryActionOnTheOwnersProject) {
  FakeAgent agent;
  std::string owners = add_project(owner_id);
  std::vector<std::string> names = kAllActions;
  // An unknown action must give the same answer as a real one, or the reply would depend on more
  // than access to the project.
  names.push_back("explode");
  for (const auto& name : names) {
    Outcome o = act(member_token, owners, name, Action{"x", "y", "z"});
    EXPECT_EQ(o.status, 404) << name;
    EXPECT_EQ(o.message, kNotFoundMessage) << name;
    // A project id that does not exist gets the same 404 as a foreign one, so a member cannot tell
    // the two apart.
    Outcome missing = act(owner_token, uuid_v4(), name);
    EXPECT_EQ(missing.status, 404) << name;
    // Without a session the answer is 401, decided before the project is looked up.
    Outcome anonymous = act("", owners, name);
    EXPECT_EQ(anonymous.status, 401) << name;
  }
  EXPECT_TRUE(agent.calls().empty());
  // The loop included delete, so the row still being there shows that it had no effect.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects"), std::vector<std::string>{"1"});

  // The owner may act on a member's project, and the member on its own.
  std::string members = add_project(member_id);
  EXPECT_EQ(act(owner_token, members, "state").status, 200);
  EXPECT_EQ(act(member_token, members, "stop").status, 200);
}

// The budget is the project's storage in GiB minus the sizes of its finished backups, and what is
// left goes to the agent as maxBytes. With 2 GiB and one backup of 10 bytes that is 2147483648 -
// 10 = 2147483638.
TEST_F(ActionsTest, BackupBudgetAndRecordedSize) {
  FakeAgent agent;
  const int64_t gib = int64_t{1} << 30;
  struct Case {
    std::string name;
    int storage;
    std::vector<int64_t> finished;  // sizes of existing finished backups
    ScriptedResponse reply;
    int status;                     // of the action
    std::string message;
    std::optional<int64_t> max_bytes;  // nullopt: the agent is not asked
    std::string stored_size;        // size of the new row; "" when no row is stored
  };
  // A remainder of zero or less is refused without asking the agent, while a single byte left is
  // enough to try. A size that is absent, fractional or too large for a signed 64-bit integer,
  // like 2^64 - 1, is stored as NULL although the action succeeds. When the agent fails, the row
  // stays behind with a NULL size.
  std::vector<Case> cases = {
      {"budget used up", 1, {gib}, json(200, "{}"), 400, kBackupStorageFullMessage, std::nullopt, ""},
      {"budget overdrawn", 1, {gib, 5}, json(200, "{}"), 400, kBackupStorageFullMessage, std::nullopt, ""},
      {"one byte left", 1, {gib - 1}, json(200, R"({"sizeBytes":1})"), 200, "", 1, "1"},
      {"empty project of 3 GiB", 3, {}, json(200, R"({"sizeBytes":4096})"), 200, "", 3 * gib, "4096"},
      {"reply without size", 2, {10}, json(200, R"({"ok":true})"), 200, "", 2 * gib - 10, "null"},
      {"size as a float", 1, {}, json(200, R"({"sizeBytes":12.5})"), 200, "", gib, "null"},
      {"size beyond 64 bits", 1, {}, json(200, R"({"sizeBytes":18446744073709551615})"), 200, "", gib,
       "null"},
      {"agent failure", 1, {}, json(500, R"({"error":"Stop the project before taking a consistent backup."})"),
       400, "Stop the project before taking a consistent backup.", gib, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = add_project(owner_id, "/data", c.storage);
    for (size_t i = 0; i < c.finished.size(); ++i)
      add_backup(id, id + "-old" + std::to_string(i), 10, c.finished[i]);
    agent.on("POST /projects/" + id + "/backups", c.reply);
    // The calls add up over all cases, so each case compares with the count at its start.
    size_t before = agent.calls().size();
    Outcome o = act(owner_token, id, "backup");
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.message, c.message);
    auto calls = agent.calls();
    // Seeded ids contain "-old", which a UUID made of hex digits and dashes cannot, so this finds
    // only the row made by the action.
    auto new_rows = rows("SELECT id FROM backups WHERE project=? AND id NOT LIKE '%-old%'", id);
    if (!c.max_bytes) {
      EXPECT_EQ(calls.size(), before);
      EXPECT_TRUE(new_rows.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), before + 1);
    ASSERT_EQ(new_rows.size(), 1u);
    EXPECT_TRUE(is_uuid_v4_lower(new_rows[0])) << new_rows[0];
    EXPECT_EQ(calls.back().target, "/projects/" + id + "/backups");
    // The id sent to the agent must be the one in the store, since later restore and removal
    // requests name the backup by it.
    EXPECT_EQ(calls.back().body, R"({"backupId":")" + new_rows[0] + R"(","maxBytes":)" +
                                     std::to_string(*c.max_bytes) + "}");
    EXPECT_EQ(rows("SELECT size FROM backups WHERE id=?", new_rows[0]),
              std::vector<std::string>{c.stored_size});
    auto created = rows("SELECT created FROM backups WHERE id=?", new_rows[0]);
    // Creation times are in seconds since the epoch; five seconds of tolerance cover the run time
    // of the action.
    EXPECT_NEAR(std::stoll(created[0]), static_cast<long long>(std::time(nullptr)), 5);
  }
}

TEST_F(ActionsTest, UnfinishedBackupsNeitherListNorCount) {
  FakeAgent agent;
  const int64_t gib = int64_t{1} << 30;
  std::string id = add_project(owner_id, "/data", 1);
  agent.on("POST /projects/" + id + "/backups", json(500, R"({"error":"disk"})"));
  // Leaves a row without a size behind, which the next lines show to be neither listed nor
  // counted.
  EXPECT_EQ(act(owner_token, id, "backup").message, "disk");
  EXPECT_EQ(to_compact(act(owner_token, id, "backups").reply), "[]");
  agent.on("POST /projects/" + id + "/backups", json(200, R"({"sizeBytes":7})"));
  ASSERT_EQ(act(owner_token, id, "backup").status, 200);
  // The failed attempt's row did not shrink the budget.
  EXPECT_NE(agent.calls().back().body.find("\"maxBytes\":" + std::to_string(gib) + "}"),
            std::string::npos);
  // Two rows exist by now, but just the second attempt has a size and is listed.
  EXPECT_EQ(act(owner_token, id, "backups").reply.size(), 1u);
}

TEST_F(ActionsTest, RestoreAndRemoveOnlyTouchFinishedBackupsOfTheProject) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  std::string other = add_project(owner_id);
  add_backup(id, "mine", 10, 100);
  add_backup(id, "unfinished", 20, std::nullopt);
  add_backup(other, "theirs", 30, 100);
  for (const char* name : {"restore", "remove-backup"}) {
    // Another project's backup, an unfinished one, an empty id and an unknown id all get the same
    // 404. The empty id is also what a body without a backup member amounts to.
    for (const char* backup : {"theirs", "unfinished", "", "nonexistent"}) {
      Outcome o = act(owner_token, id, name, Action{"", "", backup});
      EXPECT_EQ(o.status, 404) << name << " " << backup;
      EXPECT_EQ(o.message, kNotFoundMessage);
    }
  }
  EXPECT_TRUE(agent.calls().empty());

  std::string base = "/projects/" + id;
  Outcome restored = act(owner_token, id, "restore", Action{"", "", "mine"});
  ASSERT_EQ(restored.status, 200) << restored.message;
  EXPECT_EQ(agent.call_lines(), std::vector<std::string>{"POST " + base + "/backups/mine/restore"});

  agent.on("DELETE " + base + "/backups/mine", json(500, R"({"error":"busy"})"));
  Outcome refused = act(owner_token, id, "remove-backup", Action{"", "", "mine"});
  EXPECT_EQ(refused.message, "busy");
  // The row is deleted only after the agent has removed the archive, so a refused removal stays
  // listed and can be repeated.
  EXPECT_EQ(rows("SELECT id FROM backups WHERE id='mine'"), std::vector<std::string>{"mine"});
  agent.on("DELETE " + base + "/backups/mine", json(200, R"({"ok":true})"));
  Outcome removed = act(owner_token, id, "remove-backup", Action{"", "", "mine"});
  ASSERT_EQ(removed.status, 200) << removed.message;
  EXPECT_TRUE(rows("SELECT id FROM backups WHERE id='mine'").empty());
  EXPECT_EQ(agent.call_lines().back(), "DELETE " + base + "/backups/mine");
}

TEST_F(ActionsTest, WriteSendsRawTextAndMapsRefusals) {
  FakeAgent agent;
  std::string id = add_project(owner_id, "/data");
  std::string path = "/projects/" + id + "/files/content";
  struct Case {
    std::string name;
    Action body;
    ScriptedResponse reply;
    int status;
    std::string message;
  };
  // Write replaces any refusal by one fixed sentence, while other actions pass the agent's text
  // on. For success the status is enough: a 201 with a plain text body still yields the usual ok
  // reply.
  std::vector<Case> cases = {
      {"text", {"site/index.html", "<h1>hello</h1>\n", ""}, json(200, R"({"ok":true})"), 200, ""},
      {"no content writes an empty file", {"empty.txt", "", ""}, json(200, R"({"ok":true})"), 200, ""},
      {"too large", {"big.txt", "x", ""}, {413, {}, "Payload Too Large"}, 400, kCouldNotSaveFileMessage},
      {"refused path", {"../x", "x", ""}, json(400, R"({"error":"invalid path"})"), 400,
       kCouldNotSaveFileMessage},
      {"reply that is not JSON still succeeds", {"a", "b", ""}, {201, {}, "done"}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent.on("POST " + path, c.reply);
    Outcome o = act(owner_token, id, "write", c.body);
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.message, c.message);
    if (c.status == 200) {
      EXPECT_EQ(o.reply, kOk);
    }
    ScriptedRequest seen = agent.calls().back();
    EXPECT_EQ(seen.method, "POST");
    // The path travels in the query and the content as the raw body, so the text needs no JSON
    // escaping and arrives byte for byte.
    EXPECT_EQ(seen.target, path + file_query("/data", c.body.path));
    EXPECT_EQ(seen.header("authorization"), "Bearer " + kKey);
    EXPECT_EQ(seen.header("content-type"), "text/plain");
    EXPECT_EQ(seen.body, c.body.content);
  }
}

// The write holds the change lock while it waits for the agent, so it has the same
// limit as every other agent request: a stalled agent cannot freeze every change.
TEST_F(ActionsTest, StalledWriteEndsAtTheAgentLimitAndFreesTheLock) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  ScriptedResponse stalled = json(200, R"({"ok":true})");
  // The agent would answer after 2500 ms, the limit is 400 ms, and the check below allows 2000 ms.
  // Finishing in time therefore means that the limit ended the request, not the late reply.
  stalled.delay_before_headers = 2500ms;
  agent.on("POST /projects/" + id + "/files/content", stalled);
  mutable_limits().agent_request = 400ms;
  auto started = std::chrono::steady_clock::now();
  Outcome o = act(owner_token, id, "write", Action{"a.txt", "x", ""});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(o.status, 400);
  // Running into the limit is reported in other words than a refusal by the agent.
  EXPECT_NE(o.message, kCouldNotSaveFileMessage);
  EXPECT_FALSE(o.message.empty());
  EXPECT_LT(took, 2000ms);
  // The lock is free again at once.
  AsyncMutex::Guard g = state.locks.change_lock->try_lock();
  // try_lock does not wait, so owning the guard shows that the action let go of the lock on its
  // failure path too.
  EXPECT_TRUE(g.owns());
}

TEST_F(ActionsTest, WriteToAForeignServiceSendsNoCredential) {
  // The answer has the length of a proof but is not computed from the key, as from some other
  // program that happens to use the port.
  ScriptedHttpServer foreign([](const ScriptedRequest&) { return ScriptedResponse{200, {}, std::string(64, 'a')}; },
                             kAgentPort);
  std::string id = add_project(owner_id);
  Outcome o = act(owner_token, id, "write", Action{"a.txt", "secret", ""});
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.message, kAgentForeignService);
  // The only request is the question for the identity. It carries no authorization, and the file
  // content is never sent.
  ASSERT_EQ(foreign.request_count(), 1u);
  EXPECT_EQ(foreign.requests()[0].header("authorization"), "");
}

TEST_F(ActionsTest, DeleteRemovesBackupsThenTheProjectInOrder) {
  FakeAgent agent;
  std::string id = add_project(owner_id);
  std::string kept = add_project(owner_id);
  add_backup(id, "b1", 10, 100);
  // Unfinished, so remove-backup would answer 404 for it, but deleting the project has to take it
  // along.
  add_backup(id, "b2", 20, std::nullopt);
  add_backup(kept, "b3", 30, 100);
  std::string base = "/projects/" + id;

  // The agent cannot remove the container: backups are gone, the project stays.
  agent.on("DELETE " + base, json(500, R"({"error":"engine down"})"));
  Outcome failed = act(owner_token, id, "delete");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.message, "engine down");
  std::vector<std::string> expected = {"DELETE " + base + "/backups/b1", "DELETE " + base + "/backups/b2",
                                       "DELETE " + base};
  auto lines = agent.call_lines();
  // Sorts all but the last entry: the two backups may go in either order, but the project's own
  // request must come after both.
  std::sort(lines.begin(), lines.end() - 1);  // backup order is the store's
  EXPECT_EQ(lines, expected);
  // Backup rows go as their archives are removed, so they are gone even though the delete as a
  // whole failed.
  EXPECT_TRUE(rows("SELECT id FROM backups WHERE project=?", id).empty());
  EXPECT_EQ(status_of(id), "running/old failure");

  // A repeated delete finds nothing left of the earlier steps and finishes.
  agent.on("DELETE " + base, json(200, R"({"ok":true})"));
  Outcome deleted = act(owner_token, id, "delete");
  ASSERT_EQ(deleted.status, 200) << deleted.message;
  EXPECT_EQ(deleted.reply, kOk);
  // Three requests from the first attempt and one from the second: with no backup rows left, only
  // the project itself is asked for again.
  EXPECT_EQ(agent.call_lines().size(), 4u);
  EXPECT_EQ(agent.call_lines().back(), "DELETE " + base);
  EXPECT_EQ(status_of(id), "(gone)");
  EXPECT_TRUE(rows("SELECT port FROM ports WHERE project=?", id).empty());
  // The other project's backup has to survive, so the removal is limited to the deleted project's
  // rows.
  EXPECT_EQ(rows("SELECT id FROM backups"), std::vector<std::string>{"b3"});
  EXPECT_EQ(status_of(kept), "running/old failure");

  // A failed backup deletion stops before the project is touched.
  add_backup(kept, "b4", 40, 100);
  // Both removals fail, because it is the store that decides which backup comes first.
  agent.on("DELETE /projects/" + kept + "/backups/b3", json(500, R"({"error":"io"})"));
  agent.on("DELETE /projects/" + kept + "/backups/b4", json(500, R"({"error":"io"})"));
  size_t before = agent.calls().size();
  EXPECT_EQ(act(owner_token, kept, "delete").message, "io");
  // Exactly one more request: the first failure ends the action, so neither the second backup nor
  // the project is asked for, and both rows remain.
  EXPECT_EQ(agent.calls().size(), before + 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM backups WHERE project=?", kept), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace cv
