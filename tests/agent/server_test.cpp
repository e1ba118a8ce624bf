// The agent's HTTP frame over real loopback connections: authentication before
// routing, the identity proof against an independent HMAC, error replies, the
// project-id check, the per-project operation chain and the start-up order.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "agent/src/local_api.h"
#include "agent_harness.h"
#include "common/crypto.h"
#include "common/spawn.h"

namespace cv::agent {
namespace {

using testing::bearer;
using testing::bearer_json;
using testing::kTestToken;
using testing::RunningAgent;
using testing::test_config;
using verb = boost::beast::http::verb;

// 64 lower-case hex digits, the form the identity path accepts. The letters in it matter: the
// upper-case variant used below would otherwise be the same string.
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The HMAC computed by openssl's own command, not by our crypto code.
std::string openssl_hmac(const std::string& key, const std::string& message) {
  // The arguments go to the program as a list, so no shell interprets the key, and the message is
  // fed through standard input.
  SpawnOptions o;
  o.argv = {"openssl", "dgst", "-sha256", "-hmac", key, "-r"};
  o.in = StdioSpec::pipe();
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  auto out = run_command(o, message);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message());
  // gtest's ASSERT macros cannot be used in a function that returns a value, so the failure is
  // recorded by EXPECT and the function leaves before reading the missing result.
  if (!out.ok()) return {};
  EXPECT_EQ(out->status, 0) << out->err;
  // With -r the digest comes first on the line, and SHA-256 in hex takes 64 characters.
  return out->out.substr(0, 64);
}

// Makes a stub handler with a fixed 200 reply. The text lives in the lambda and not in the
// coroutine, so the handler object has to stay alive until its coroutine has finished.
AgentHandler reply_with(std::string text) {
  return [text](AgentRequest&) -> Task<HandlerResult> {
    co_return std::optional<http::Response>(http::text_response(200, text));
  };
}

// Makes a stub handler that fails with the given code and message, to show how the frame turns an
// Error into a reply.
AgentHandler fail_with(int code, std::string message) {
  return [code, message](AgentRequest&) -> Task<HandlerResult> { co_return Error(message, code); };
}

// Adds stubs to the real local API routes, so that one table can show both access rules and error
// replies. Three stubs ask to be open, but AuthenticationComesBeforeRouting expects the frame to
// grant that to /ws/logs alone.
std::vector<AgentRoute> frame_routes() {
  auto routes = local_api_routes();
  routes.push_back({verb::get, "/ws/logs", reply_with("stream"), /*open=*/true});
  // Asking for an open route elsewhere does not make it one.
  routes.push_back({verb::get, "/ws/other", reply_with("other"), /*open=*/true});
  routes.push_back({verb::get, "/local/open", reply_with("other"), /*open=*/true});
  routes.push_back({verb::get, "/projects/{id}/state", reply_with("state")});
  routes.push_back({verb::post, "/fail/conflict", fail_with(409, "Already there")});
  routes.push_back({verb::post, "/fail/plain", fail_with(0, "disk full")});
  routes.push_back({verb::post, "/fail/odd", fail_with(700, "odd status")});
  routes.push_back({verb::post, "/fail/empty", fail_with(0, "")});
  return routes;
}

// The request carries no credential: the reply itself proves that the agent holds the token.
// Comparing with openssl checks the algorithm and the message prefix, and comparing with
// identity_proof ties the reply to the shared function.
TEST(AgentFrame, IdentityProofMatchesAnIndependentHmac) {
  RunningAgent agent(test_config(), frame_routes());
  ASSERT_TRUE(agent.listening());
  auto r = agent.call(verb::get, "/local/identity/" + kNonce);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.size(), 64u);
  EXPECT_EQ(r.body, openssl_hmac(kTestToken, "corvantis-ident:" + kNonce));
  EXPECT_EQ(r.body, identity_proof(kTestToken, kNonce));
}

// An unknown path without a credential must answer 401 and not 404, so the reply does not tell
// which routes exist. The same path with the credential then gives the 404.
TEST(AgentFrame, AuthenticationComesBeforeRouting) {
  RunningAgent agent(test_config(), frame_routes());
  ASSERT_TRUE(agent.listening());
  const std::string unauthorized = R"({"error":"unauthorized"})";
  std::string upper = kNonce;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    verb method;
    std::string target;
    std::map<std::string, std::string> headers;
    unsigned status;
    std::string body;  // "*" when any body will do
  };
  // The wrong credential keeps the right length, and the one with a suffix begins with the whole
  // token, so neither a length check nor a prefix match would do. Open paths count only in their
  // exact spelling: /ws/%6cogs decodes to /ws/logs but still needs the credential. A query is
  // accepted on /ws/logs but ends the exemption of the identity path.
  std::vector<Case> cases = {
      {"63 hex characters", verb::get, "/local/identity/" + kNonce.substr(1), {}, 401, unauthorized},
      {"upper-case nonce", verb::get, "/local/identity/" + upper, {}, 401, unauthorized},
      {"upper-case nonce with credential", verb::get, "/local/identity/" + upper, bearer(), 400, ""},
      {"identity with a query", verb::get, "/local/identity/" + kNonce + "?x=1", {}, 401, unauthorized},
      {"identity by POST", verb::post, "/local/identity/" + kNonce, {}, 401, unauthorized},
      {"no credential", verb::get, "/local/transport", {}, 401, unauthorized},
      {"wrong credential", verb::get, "/local/transport", bearer("f" + std::string(kTestToken).substr(1)), 401, unauthorized},
      {"credential with a suffix", verb::get, "/local/transport", bearer(std::string(kTestToken) + "0"), 401, unauthorized},
      {"lower-case scheme", verb::get, "/local/transport", {{"Authorization", std::string("bearer ") + kTestToken}}, 401, unauthorized},
      {"bare credential", verb::get, "/local/transport", {{"Authorization", kTestToken}}, 401, unauthorized},
      {"unknown path without credential", verb::get, "/nothing/here", {}, 401, unauthorized},
      {"unknown path", verb::get, "/nothing/here", bearer(), 404, R"({"error":"Not found"})"},
      {"credential", verb::get, "/local/transport", bearer(), 200, R"({"mode":"none"})"},
      {"health without credential", verb::get, "/health", {}, 200, R"({"ok":true,"deploymentProtocol":2})"},
      {"stream route without credential", verb::get, "/ws/logs?token=abc", {}, 200, "stream"},
      {"other /ws/ path", verb::get, "/ws/other", {}, 401, unauthorized},
      {"stream path with a trailing slash", verb::get, "/ws/logs/", {}, 401, unauthorized},
      {"stream path percent-encoded", verb::get, "/ws/%6cogs", {}, 401, unauthorized},
      {"stream path with a double slash", verb::get, "/ws//logs", {}, 401, unauthorized},
      {"dot segment towards a protected route", verb::get, "/ws/../local/transport", {}, 401, unauthorized},
      {"health by another spelling", verb::get, "/health/", {}, 401, unauthorized},
      {"open route outside the stream paths", verb::get, "/local/open", {}, 401, unauthorized},
      {"other /ws/ route with credential", verb::get, "/ws/other", bearer(), 200, "other"},
  };
  for (const auto& c : cases) {
    auto r = agent.call(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
}

// The identity path is exempt from authentication just in the local edition. Here it gives 401
// without the credential, and with it the request reaches an empty route table and gives 404.
TEST(AgentFrame, IdentityNeedsTheCredentialOutsideTheLocalEdition) {
  auto config = test_config();
  config.edition = "";
  RunningAgent agent(config, {});
  ASSERT_TRUE(agent.listening());
  EXPECT_EQ(agent.call(verb::get, "/local/identity/" + kNonce).status, 401u);
  EXPECT_EQ(agent.call(verb::get, "/local/identity/" + kNonce, bearer()).status, 404u);
}

// Sets a mode other than the none seen in the authentication cases, so a fixed reply would fail
// here.
TEST(AgentFrame, TransportReportsTheConfiguredMode) {
  auto config = test_config();
  config.local_transport = "udp";
  RunningAgent agent(config, local_api_routes());
  ASSERT_TRUE(agent.listening());
  auto r = agent.call(verb::get, "/local/transport", bearer());
  EXPECT_EQ(r.body, R"({"mode":"udp"})");
  EXPECT_EQ(r.content_type, "application/json");
}

TEST(AgentFrame, HandlerFailuresBecomeErrorReplies) {
  // The log callback can run on the agent's threads, so the lines are guarded by the mutex. Both
  // are declared before the agent and so are destroyed after it, which keeps the callback's
  // references valid.
  std::vector<std::string> logged;
  std::mutex m;
  RunningAgent agent(test_config(), frame_routes(), {}, [&](const std::string& line) {
    std::lock_guard lock(m);
    logged.push_back(line);
  });
  ASSERT_TRUE(agent.listening());
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // A code that is a usable HTTP status is passed on, as with 409. Code 0 carries no status and
  // 700 is out of range, so both become 500 while the message is kept.
  std::vector<Case> cases = {
      {"/fail/conflict", 409, R"({"error":"Already there"})"},
      {"/fail/plain", 500, R"({"error":"disk full"})"},
      {"/fail/odd", 500, R"({"error":"odd status"})"},
      {"/fail/empty", 500, R"({"error":"internal error"})"},
  };
  for (const auto& c : cases) {
    auto r = agent.call(verb::post, c.target, bearer());
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // A malformed JSON body is the framework's 400; a body that is JSON but not a
  // resolve request is a validation failure (500) naming the member, not the value.
  auto bad = agent.call(verb::post, "/local/resolve", bearer_json(), "{\"key\": ");
  // This fails at parsing, before the resolve handler sees a request, which is why its status
  // differs from the next one.
  EXPECT_EQ(bad.status, 400u);
  auto invalid = agent.call(verb::post, "/local/resolve", bearer_json(),
                            R"({"key":"static-site","values":{},"publicPort":"SECRET-PORT-VALUE"})");
  EXPECT_EQ(invalid.status, 500u);
  EXPECT_NE(invalid.body.find("publicPort"), std::string::npos) << invalid.body;
  // The rejected value could be a secret typed into the wrong field, so the reply may name the
  // member but must not quote what it held.
  EXPECT_EQ(invalid.body.find("SECRET-PORT-VALUE"), std::string::npos) << invalid.body;
  // Request bodies never reach the log.
  agent.call(verb::post, "/local/resolve", bearer_json(),
             R"({"key":"postgres","values":{"POSTGRES_PASSWORD":"LOGGED-SECRET"},"publicPort":99})");
  std::lock_guard lock(m);
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(logged.empty());
  for (const auto& line : logged) EXPECT_EQ(line.find("LOGGED-SECRET"), std::string::npos) << line;
}

// Sends malformed and well-formed ids through five route shapes. A shared counter shows whether a
// handler ran, which the status alone could not.
TEST(AgentFrame, ProjectIdsAreCheckedBeforeAnyHandlerRuns) {
  std::atomic<int> calls{0};
  std::vector<AgentRoute> routes;
  // Replies with the id it received, so the good requests also show that the parameter arrives
  // unchanged.
  AgentHandler count = [&calls](AgentRequest& r) -> Task<HandlerResult> {
    ++calls;
    co_return std::optional<http::Response>(http::text_response(200, r.params.at("id")));
  };
  for (auto [m, p] : std::vector<std::pair<verb, std::string>>{
           {verb::post, "/projects/{id}/stop"},
           {verb::get, "/projects/{id}/state"},
           {verb::delete_, "/projects/{id}"},
           {verb::post, "/projects/{id}/backups/{backupId}/restore"},
           {verb::get, "/projects/{id}/files/list"}})
    routes.push_back({m, p, count});
  RunningAgent agent(test_config(), routes);
  ASSERT_TRUE(agent.listening());

  // A version 4 UUID: the third group starts with 4, and the fourth starts with 9, one of the
  // permitted variant digits 8, 9, a and b.
  const std::string good = "3f1c2a9e-7b4d-4c1e-9a2b-5d6e7f809a1b";
  // The expected answer is 400 even for .. and %2e%2e%2fetc. Had the path been collapsed, or %2f
  // taken as a separator, before matching, these requests would miss their route and give 404
  // instead.
  std::vector<std::string> bad_ids = {
      "..",
      "%2e%2e",
      "abc",
      "3F1C2A9E-7B4D-4C1E-9A2B-5D6E7F809A1B",   // upper case
      "3f1c2a9e-7b4d-1c1e-9a2b-5d6e7f809a1b",   // version 1
      "3f1c2a9e-7b4d-4c1e-7a2b-5d6e7f809a1b",   // wrong variant
      "3f1c2a9e7b4d4c1e9a2b5d6e7f809a1b",       // no hyphens
      "3f1c2a9e-7b4d-4c1e-9a2b-5d6e7f809a1b%0a",  // trailing line feed
      "x%3B%20rm%20-rf%20%2F",                  // "x; rm -rf /"
      "%2e%2e%2fetc",                           // "../etc"
  };
  struct Route {
    verb method;
    std::string prefix, suffix;
  };
  // The backup id b1 is no UUID, yet the request with a good project id succeeds, so the check
  // applies to {id} and not to other parameters.
  std::vector<Route> targets = {{verb::post, "/projects/", "/stop"},
                                {verb::get, "/projects/", "/state"},
                                {verb::delete_, "/projects/", ""},
                                {verb::post, "/projects/", "/backups/b1/restore"},
                                {verb::get, "/projects/", "/files/list?root=x&path=y"}};
  for (const auto& t : targets) {
    for (const auto& id : bad_ids) {
      auto r = agent.call(t.method, t.prefix + id + t.suffix, bearer());
      EXPECT_EQ(r.status, 400u) << t.prefix << id << t.suffix;
      EXPECT_EQ(r.body, R"({"error":"Invalid project ID"})") << id;
    }
    auto ok = agent.call(t.method, t.prefix + good + t.suffix, bearer());
    EXPECT_EQ(ok.status, 200u);
    EXPECT_EQ(ok.body, good);
  }
  // Five targets with ten bad ids make 50 refused requests, and the five good ones are the only
  // calls counted.
  EXPECT_EQ(calls.load(), static_cast<int>(targets.size()));
}

// Changing requests of one project run one at a time; reads and other projects
// do not wait.
TEST(AgentFrame, ChangesOfOneProjectAreSerialised) {
  // Counts, for each project id, how many handlers are inside at the moment and the highest number
  // seen so far. The mutex is needed because handlers may run on several threads.
  struct Trace {
    std::mutex m;
    std::map<std::string, int> running, peak;
  };
  auto trace = std::make_shared<Trace>();
  AgentHandler slow = [trace](AgentRequest& r) -> Task<HandlerResult> {
    // POST /projects has no id in its path, so the handler takes it from the body and counts it
    // under the same project.
    std::string id = r.params.count("id") ? r.params.at("id") : r.body.value("id", std::string());
    {
      // The lock is confined to this block so that it is released before co_await. A coroutine may
      // resume on another thread, and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(trace->m);
      int now = ++trace->running[id];
      trace->peak[id] = std::max(trace->peak[id], now);
    }
    // An asynchronous wait frees the thread while the handler is pending, so overlaps are decided
    // by the chain and not by how many threads the agent has.
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
    co_await t.async_wait(asio::use_awaitable);
    {
      std::lock_guard lock(trace->m);
      --trace->running[id];
    }
    co_return std::optional<http::Response>(http::json_response(200, R"({"ok":true})"));
  };
  std::vector<AgentRoute> routes = {{verb::post, "/projects/{id}/stop", slow},
                                    {verb::post, "/projects", slow},
                                    {verb::get, "/projects/{id}/state", slow}};
  RunningAgent agent(test_config(), routes);
  ASSERT_TRUE(agent.listening());
  const std::string a = "3f1c2a9e-7b4d-4c1e-9a2b-5d6e7f809a1b";
  const std::string b = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a";

  auto start = std::chrono::steady_clock::now();
  auto since = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  // The calls block, so each needs its own thread to be in flight together with the others.
  std::vector<std::thread> threads;
  std::atomic<long> state_done{0}, other_done{0};
  threads.emplace_back([&] { agent.call(verb::post, "/projects/" + a + "/stop", bearer()); });
  threads.emplace_back([&] { agent.call(verb::post, "/projects/" + a + "/stop", bearer()); });
  // POST /projects carries the id in its body and joins the same chain.
  threads.emplace_back([&] { agent.call(verb::post, "/projects", bearer_json(), R"({"id":")" + a + "\"}"); });
  // Gives a change of project a time to start, so that the read and the change of b arrive while
  // a's chain is busy.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  threads.emplace_back([&] {
    agent.call(verb::get, "/projects/" + a + "/state", bearer());
    state_done = since();
  });
  threads.emplace_back([&] {
    agent.call(verb::post, "/projects/" + b + "/stop", bearer());
    other_done = since();
  });
  for (auto& t : threads) t.join();
  long total = since();

  std::lock_guard lock(trace->m);
  // Three changes of project a, 300 ms each, one after another.
  EXPECT_GE(total, 850);
  // The read of a ran beside them (its own 300 ms plus the 50 ms head start).
  EXPECT_LT(state_done.load(), 600);
  EXPECT_LT(other_done.load(), 600);
  EXPECT_EQ(trace->peak[b], 1);
  // a's read overlapped one change, so a saw two at once, never three.
  EXPECT_EQ(trace->peak[a], 2);
  // Once the last operation of a project is done, its key must be gone, or the table would grow
  // with each project ever changed.
  EXPECT_EQ(agent.server().operations().active_keys(), 0u);
}

// Checks the local API through HTTP with the architecture set to aarch64, where static-site
// resolves and valheim is refused.
TEST(AgentFrame, LocalApiOverHttp) {
  auto config = test_config();
  config.arch = "aarch64";
  RunningAgent agent(config, local_api_routes());
  ASSERT_TRUE(agent.listening());
  auto plan = agent.call(verb::post, "/local/resolve", bearer_json(),
                         R"({"key":"static-site","values":{"a":"b"},"publicPort":32000})");
  EXPECT_EQ(plan.status, 200u);
  // The exact text fixes the member order and the defaults too. Neither the unknown value a nor
  // publicPort appears in the plan.
  EXPECT_EQ(plan.body,
            R"({"presetKey":"static-site","image":"nginx:alpine","env":{},"secrets":{},)"
            R"("volumePath":"/usr/share/nginx/html","cpuLimit":0.5,"memLimitMb":256,"httpPort":80,)"
            R"("tcpPorts":[],"udpPorts":[],"ownerOnly":false})");
  auto refused = agent.call(verb::post, "/local/resolve", bearer_json(),
                            R"({"key":"valheim","values":{},"publicPort":32000})");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, R"({"error":"This template is unavailable on this machine."})");
  auto catalog = agent.call(verb::get, "/local/catalog", bearer());
  EXPECT_EQ(catalog.status, 200u);
  auto parsed = parse_json_strict(catalog.body);
  ASSERT_TRUE(parsed.ok());
  // Adding or removing a catalogue entry changes this number.
  EXPECT_EQ(parsed->size(), 24u);
}

// A failed change releases its project's chain, so the next change runs.
TEST(AgentFrame, AFailedChangeReleasesItsProject) {
  // Counting handler runs tells a repeated failure produced by the handler from one answered
  // without calling it.
  std::atomic<int> calls{0};
  AgentHandler failing = [&calls](AgentRequest&) -> Task<HandlerResult> {
    ++calls;
    co_return Error("No such container", 404);
  };
  RunningAgent agent(test_config(), {{verb::post, "/projects/{id}/start", failing}});
  ASSERT_TRUE(agent.listening());
  const std::string target = "/projects/3f1c2a9e-7b4d-4c1e-9a2b-5d6e7f809a1b/start";
  // The requests follow one another on the same project. If a failure kept the chain, the second
  // request would wait behind an operation that had already ended.
  for (int i = 0; i < 3; ++i) {
    auto r = agent.call(verb::post, target, bearer());
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, R"({"error":"No such container"})");
  }
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(agent.server().operations().active_keys(), 0u);
}

// Each hook notes its name in one shared list, and the test adds its own entry once the port is
// open. Positions in that list then show the order of the start-up.
TEST(AgentStartup, RunsNetworkRecoveryListenAndSecretDeliveryInOrder) {
  // Events come from the agent's threads and from the test's own, so add takes the lock.
  struct Trace {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
      std::lock_guard lock(m);
      events.push_back(std::move(e));
    }
  };
  auto trace = std::make_shared<Trace>();
  StartupHooks hooks;
  // Fails on purpose: a missing network must be logged and must not stop the start. A failure in
  // recover does stop it, as the next test shows.
  hooks.ensure_network = [trace](std::string name) -> Task<Status> {
    trace->add("network " + name);
    co_return Error("engine socket missing");
  };
  hooks.recover = [trace]() -> Task<Status> {
    trace->add("recover");
    co_return ok_status();
  };
  hooks.deliver_secrets = [trace]() -> Task<void> {
    trace->add("secrets");
    co_return;
  };
  // A short interval lets several deliveries fit into the 200 ms sleep below, where at least three
  // are expected.
  hooks.secret_interval = std::chrono::milliseconds(40);
  std::vector<std::string> logged;
  std::mutex m;
  RunningAgent agent(test_config(), {}, hooks, [&](const std::string& line) {
    std::lock_guard lock(m);
    logged.push_back(line);
  });
  ASSERT_TRUE(agent.listening());
  trace->add("listening");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(agent.call(verb::get, "/health").status, 200u);
  // Deliveries go on while the list is examined, so the lock is held to the end. Being declared
  // after the agent, it is released before the agent is destroyed.
  std::lock_guard lock(trace->m);
  ASSERT_GE(trace->events.size(), 5u);
  EXPECT_EQ(trace->events[0], "network corvantis-workloads");
  EXPECT_EQ(trace->events[1], "recover");
  // Secret delivery starts only once the listener is bound, then repeats.
  size_t listening = std::find(trace->events.begin(), trace->events.end(), "listening") - trace->events.begin();
  size_t first_secret = std::find(trace->events.begin(), trace->events.end(), "secrets") - trace->events.begin();
  // Indexes 0 and 1 belong to the network and recovery steps, so the first delivery has to come
  // after both.
  EXPECT_GT(first_secret, 1u);
  // Allows one delivery to slip in before the test's own note: network 0, recover 1, secrets 2,
  // listening 3 passes, since 3 is at most 2 + 1. A second delivery before the note would fail.
  EXPECT_LE(listening, first_secret + 1);  // the test notes "listening" a moment after the bind
  EXPECT_GE(std::count(trace->events.begin(), trace->events.end(), "secrets"), 3);
  {
    std::lock_guard lock2(m);
    EXPECT_NE(std::find(logged.begin(), logged.end(), "workload network not ready yet: engine socket missing"),
              logged.end());
  }
}

// Work left half done has to be recovered before requests are accepted, so an error here ends the
// start with no port opened and no secrets delivered.
TEST(AgentStartup, RecoveryFailureEndsTheStartBeforeListening) {
  // Set by the hook and read after result() has returned, when the start has already ended.
  bool delivered = false;
  StartupHooks hooks;
  hooks.recover = []() -> Task<Status> { co_return Error("journal unreadable"); };
  hooks.deliver_secrets = [&delivered]() -> Task<void> {
    delivered = true;
    co_return;
  };
  RunningAgent agent(test_config(), {}, hooks);
  EXPECT_FALSE(agent.listening());
  Status s = agent.result();
  ASSERT_FALSE(s.ok());
  // joined() puts the context before its cause, so both the failed step and the reason from the
  // hook appear.
  EXPECT_EQ(s.error().joined(), "Could not recover interrupted work: journal unreadable");
  EXPECT_FALSE(delivered);
}

TEST(AgentStartup, AnAddressInUseIsReported) {
  // The first agent has to stay alive to keep its port occupied while the second one tries to bind
  // it.
  auto first = std::make_unique<RunningAgent>(test_config(), std::vector<AgentRoute>{});
  ASSERT_TRUE(first->listening());
  auto config = test_config();
  config.port = first->port();
  RunningAgent second(config, {});
  EXPECT_FALSE(second.listening());
  Status s = second.result();
  ASSERT_FALSE(s.ok());
  // The comparison uses message() and not joined(), so it covers the agent's own text with the
  // address and leaves out any underlying cause.
  EXPECT_EQ(s.error().message(), "Could not listen on 127.0.0.1:" + std::to_string(first->port()));
}

}  // namespace
}  // namespace cv::agent
