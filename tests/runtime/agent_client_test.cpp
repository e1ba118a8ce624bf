/*
 * Exercises the client side of the agent protocol, in which each call first sends a random nonce
 * and sends the bearer key and the real request after the answer proves knowledge of the same key.
 * Scripted servers on the fixed agent port play honest, foreign, slow and failing agents, and a
 * raw socket agent that stops answering shows that waiting calls do not hold up a sign-in. A last
 * test runs the real agent binary. Since they all use one port, each server must be gone before
 * the next one starts.
 */
#include "runtime/agent_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/limits.h"
#include "common/spawn.h"
#include "support/await_task.h"
#include "support/engine_fixture.h"
#include "support/private_network.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using test::ScriptedHttpServer;
using test::ScriptedRequest;
using test::ScriptedResponse;
using Reply = std::function<ScriptedResponse(const ScriptedRequest&)>;

// The agent's port is fixed, so this process moves into a network namespace of its
// own (loopback only) before any thread exists; every thread made later shares it.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

const std::string kKey = "5f0c3b8e9a1d2c4b6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f";
// The nonce is whatever follows these 16 characters of the request target.
const size_t kIdentityPathLength = std::string("/local/identity/").size();

// Call this for identity requests: on a target shorter than the prefix, substr throws.
std::string nonce_of(const ScriptedRequest& req) { return req.target.substr(kIdentityPathLength); }

// The proof is an HMAC over the prefix plus the nonce, keyed with the installation's key and
// written as 64 lower-case hex characters.
std::string good_proof(const ScriptedRequest& req) {
  return hmac_sha256_hex(kKey, std::string(kAgentIdentityPrefix) + nonce_of(req));
}

bool is_identity(const ScriptedRequest& req) { return req.target.rfind("/local/identity/", 0) == 0; }

// An agent whose identity answer and request answer are scripted separately.
ScriptedHttpServer::Script agent(Reply identity, Reply reply) {
  return [identity, reply](const ScriptedRequest& req) {
    return is_identity(req) ? identity(req) : reply(req);
  };
}

ScriptedResponse honest(const ScriptedRequest& req) { return {200, {}, good_proof(req)}; }

ScriptedResponse json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Wraps another reply so that its headers are held back for the given time. The inner reply is
// computed first, so a delayed proof is still a correct one, and a failure can be put down to the
// time limit.
Reply delayed(Reply inner, int ms) {
  return [inner, ms](const ScriptedRequest& req) {
    ScriptedResponse r = inner(req);
    r.delay_before_headers = std::chrono::milliseconds(ms);
    return r;
  };
}

class AgentClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = HttpClient::build();
    ASSERT_TRUE(client);
    state.http_client = *client;
    // Matches the key that good_proof uses, so the honest script passes until a test changes one
    // side.
    state.setup().agent_key = kKey;
  }
  // Limits are process-wide, so a test that shortens them would otherwise affect the tests after
  // it.
  void TearDown() override { mutable_limits() = Limits{}; }

  Result<Json> request(std::string method, std::string path, std::optional<Json> body = {}) {
    return test::await_task(rt, agent_request(state, std::move(method), std::move(path), std::move(body)));
  }
  Status probe() {
    return test::await_task(rt, probe_agent_identity(state));
  }

  // Declared before the state because the state is built from its executor, and destroyed after it
  // for the same reason.
  Runtime rt;
  AppState state = make_app_state(rt.executor());
};

TEST_F(AgentClientTest, ProvenAgentGetsTheBearerAndTheBody) {
  ScriptedHttpServer server(
      agent(honest, [](const ScriptedRequest&) { return json(200, R"([{"key":"nginx","ownerOnly":false}])"); }),
      kAgentPort);
  // The keys are deliberately not in alphabetical order: the exact body compared below requires
  // that they are sent in the order written here.
  Json body = {{"key", "nginx"}, {"values", Json::object()}, {"publicPort", 32000}};
  auto r = request("POST", "/local/resolve", body);
  ASSERT_TRUE(r) << r.error().joined();
  EXPECT_EQ((*r)[0]["key"], "nginx");

  auto seen = server.requests();
  // One call makes two requests: the challenge, which must carry no authorization header, and then
  // the real request with the bearer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(is_identity(seen[0]));
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("authorization"), "");
  EXPECT_EQ(nonce_of(seen[0]).size(), 64u);
  EXPECT_TRUE(is_hex(nonce_of(seen[0])));
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/local/resolve");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(seen[1].header("content-type"), "application/json");
  EXPECT_EQ(seen[1].body, R"({"key":"nginx","values":{},"publicPort":32000})");

  // DELETE without a body, and every call makes its own challenge.
  ASSERT_TRUE(request("DELETE", "/projects/p1"));
  // Read again because the earlier result was taken before the DELETE. Entries 2 and 3 are its own
  // challenge and request.
  seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].body, "");
  // A repeated nonce would let an old proof be replayed, so two calls must differ.
  EXPECT_NE(nonce_of(seen[2]), nonce_of(seen[0]));
  ASSERT_TRUE(probe());
}

// An answer that is not this installation's proof stops the call before the
// credential is ever sent.
TEST_F(AgentClientTest, ForeignAnswersNeverReceiveTheCredential) {
  struct Case {
    std::string name;
    Reply identity;
  };
  // Most of these are near misses of a good proof: right length but wrong bytes, wrong key,
  // missing prefix, one character less or more, other letter case. The chunked row sends the
  // correct 64 bytes without a Content-Length and is refused too.
  std::vector<Case> cases = {
      {"wrong 64 bytes", [](const ScriptedRequest&) { return ScriptedResponse{200, {}, std::string(64, 'a')}; }},
      {"proof of another key",
       [](const ScriptedRequest& req) {
         return ScriptedResponse{200, {}, hmac_sha256_hex("other", std::string(kAgentIdentityPrefix) + nonce_of(req))};
       }},
      {"proof without the prefix",
       [](const ScriptedRequest& req) { return ScriptedResponse{200, {}, hmac_sha256_hex(kKey, nonce_of(req))}; }},
      {"short proof", [](const ScriptedRequest& req) { return ScriptedResponse{200, {}, good_proof(req).substr(0, 63)}; }},
      {"long proof", [](const ScriptedRequest& req) { return ScriptedResponse{200, {}, good_proof(req) + "\n"}; }},
      {"upper-case proof",
       [](const ScriptedRequest& req) {
         std::string p = good_proof(req);
         for (auto& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return ScriptedResponse{200, {}, p};
       }},
      {"good proof without a length",
       [](const ScriptedRequest& req) {
         ScriptedResponse r{200, {}, good_proof(req)};
         r.chunked = true;
         return r;
       }},
      {"an HTML page", [](const ScriptedRequest&) { return ScriptedResponse{404, {}, "<html>not here</html>"}; }},
      {"empty", [](const ScriptedRequest&) { return ScriptedResponse{204, {}, ""}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second script would answer the real request with success, so a client that went on past
    // a bad proof would fail the assertion below.
    ScriptedHttpServer server(agent(c.identity, [](const ScriptedRequest&) { return json(200, "{}"); }),
                              kAgentPort);
    auto r = request("GET", "/local/catalog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAgentForeignService);
    // Exactly the challenge arrived; the real request was not sent at all.
    ASSERT_EQ(server.request_count(), 1u);
    for (const auto& seen : server.requests()) EXPECT_EQ(seen.header("authorization"), "");
  }
}

TEST_F(AgentClientTest, RepliesMapToOneSentence) {
  std::string long_error;
  // 2, 3 and 4 bytes long: 600 characters in all.
  for (int i = 0; i < 200; ++i) long_error += "\u00e9\u20ac\U0001F600";
  struct Case {
    std::string name;
    ScriptedResponse reply;
    std::string message;  // "" for success
  };
  // A JSON object with a text "error" passes that text on. JSON error replies without such text
  // give the general failure sentence, and whatever is not acceptable JSON is an invalid reply,
  // whatever its status. The long error is cut at 500 characters, not bytes: 166 triples are 498
  // characters in 1494 bytes, and the next two add 5 bytes, 1499 in all.
  std::vector<Case> cases = {
      {"agent error", json(409, R"({"error":"x"})"), "x"},
      {"error that is not text", json(500, R"({"error":5})"), kAgentOperationFailed},
      {"error object without error", json(400, R"({"detail":"no"})"), kAgentOperationFailed},
      {"error array", json(400, R"(["x"])"), kAgentOperationFailed},
      {"HTML error page", {502, {{"Content-Type", "text/html"}}, "<html><body>Bad gateway</body></html>"},
       kAgentInvalidReply},
      {"204 without body", {204, {}, ""}, kAgentInvalidReply},
      {"200 that is not JSON", {200, {}, "ok"}, kAgentInvalidReply},
      {"duplicate keys", json(200, R"({"a":1,"a":2})"), kAgentInvalidReply},
      {"redirect is not followed", {302, {{"Location", "/elsewhere"}}, ""}, kAgentInvalidReply},
      {"long multi-byte error", json(500, Json{{"error", long_error}}.dump()),
       long_error.substr(0, 166 * 9 + 2 + 3)},  // 166 triples, then two characters
      {"success", json(200, R"({"mode":"all"})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(agent(honest, [&](const ScriptedRequest&) { return c.reply; }), kAgentPort);
    auto r = request("GET", "/local/transport");
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().joined();
      EXPECT_EQ((*r)["mode"], "all");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      // The sentence stands alone, with no cause behind it, since the agent did answer. Transport
      // failures are different and keep their cause in the chain.
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
    // Following the redirect would show up as a request for this path.
    for (const auto& seen : server.requests()) EXPECT_NE(seen.target, "/elsewhere");
  }
}

// An agent that has stopped answering: it accepts every connection and, depending on
// `prove`, answers the identity request with a good proof (keyed with `key`), then
// never answers anything else. Connections stay open until it is destroyed.
class StalledAgent {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns.
  // A failed bind is reported with ADD_FAILURE because the fatal ASSERT macros return from the
  // function, which a constructor does not allow.
  StalledAgent(bool prove, std::string key) : prove_(prove), key_(std::move(key)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kAgentPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0)
      ADD_FAILURE() << "cannot listen on the agent port: " << std::strerror(errno);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before any descriptor is closed, because it uses the listening socket and
  // appends to the held connections without a lock. Closing the held connections then ends the
  // calls that still wait on them.
  ~StalledAgent() {
    stopping_ = true;
    thread_.join();
    ::close(listen_fd_);
    for (int fd : held_) ::close(fd);
  }
  // Connections held without an answer so far.
  size_t stalled() const { return stalled_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the destructor waits for the loop to notice the stop
      // flag.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Kept open on purpose: closing it would give the client an error at once instead of
      // silence.
      held_.push_back(fd);
      if (!prove_) {
        ++stalled_;
        continue;
      }
      // The request head arrives at once from the service; a proof is answered, and
      // anything else is left waiting.
      std::string head;
      char buf[4096];
      // One recv may return just part of the head, so reading goes on to the blank line. It gives
      // up after 2 s without data, or when the client closes, so one quiet connection cannot block
      // the accept loop for good.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd r{fd, POLLIN, 0};
        if (::poll(&r, 1, 2000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string prefix = "GET /local/identity/";
      if (head.rfind(prefix, 0) == 0) {
        // The nonce is 64 characters, and the path ends right after it, so a fixed length is
        // enough to cut it out of the request line.
        std::string nonce = head.substr(prefix.size(), 64);
        std::string reply = "HTTP/1.1 200 OK\r\ncontent-length: 64\r\n\r\n" +
                            hmac_sha256_hex(key_, std::string(kAgentIdentityPrefix) + nonce);
        (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else {
        // A connection is read for one request head and then left alone. The request after a proof
        // is therefore counted when it comes on a new connection, not on the one that carried the
        // proof.
        ++stalled_;
      }
    }
  }

  bool prove_;
  std::string key_;
  int listen_fd_ = -1;
  std::vector<int> held_;
  std::atomic<bool> stopping_{false};
  // Atomic because the test polls it while the thread counts.
  std::atomic<size_t> stalled_{0};
  std::thread thread_;
};

// Agent calls wait on the workers, not in the pool that hashes passwords: sixteen
// catalog requests to a stalled agent leave a sign-in as fast as it is alone.
TEST(AgentClientService, StalledAgentDoesNotDelaySignIn) {
  using namespace std::chrono;
  struct Case {
    std::string name;
    bool prove;  // false: no proof ever comes; true: the proof comes, the request never
  };
  const std::vector<Case> cases = {{"silent agent", false}, {"agent silent after its proof", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = test::Service::start();
    ASSERT_TRUE(svc);
    const std::string setup_key = test::read_file(svc->data_dir() + "/setup.key");
    const std::string agent_key = test::read_file(svc->data_dir() + "/agent.key");
    ASSERT_EQ(agent_key.size(), 64u);
    // Left without its closing brace so that the account request can append the setup token, while
    // the sign-in just closes it.
    const std::string credentials = R"({"username":"owner","password":"owner password 1")";
    auto created = svc->request("POST", "/api/account", credentials + R"(,"token":")" + setup_key + "\"}");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string token = (*parse_json_strict(created.body))["token"].get<std::string>();

    auto sign_in = [&] {
      auto started = steady_clock::now();
      auto r = svc->request("POST", "/api/login", credentials + "}");
      auto took = duration_cast<milliseconds>(steady_clock::now() - started);
      EXPECT_EQ(r.status, 200) << r.body << r.error;
      return took;
    };
    // The slowest of three sign-ins, taken before the agent exists, is the baseline; a single
    // lucky fast run would make the limit below too tight.
    milliseconds alone{0};
    for (int i = 0; i < 3; ++i) alone = std::max(alone, sign_in());

    // Optional so that the agent can be destroyed early, while the catalog calls still wait on it.
    std::optional<StalledAgent> agent;
    agent.emplace(c.prove, agent_key);
    // Declared before the futures: the destructor of a future from std::async waits for its task,
    // so the counter outlives the tasks that increment it.
    std::atomic<int> answered{0};
    std::vector<std::future<test::HttpResult>> catalogs;
    for (int i = 0; i < 16; ++i)
      catalogs.push_back(std::async(std::launch::async, [&] {
        auto r = svc->request("GET", "/api/catalog", "", {{"authorization", "Bearer " + token}});
        ++answered;
        return r;
      }));
    auto waiting_since = steady_clock::now();
    while (agent->stalled() < 16 && steady_clock::now() - waiting_since < 5s) std::this_thread::sleep_for(10ms);
    // Timing the sign-in before all sixteen calls are stuck would prove nothing about waiting
    // calls.
    ASSERT_EQ(agent->stalled(), 16u) << "every catalog request reaches the stalled agent";

    milliseconds during = sign_in();
    // If some calls had already ended, the sign-in might have been fast just because they had let
    // go of a thread.
    EXPECT_EQ(answered.load(), 0) << "the sign-in ended while every catalog request still waited";
    // The limit allows for a loaded machine: a baseline of 200 ms gives 1400 ms.
    EXPECT_LE(during, 2 * alone + 1000ms) << "alone " << alone.count() << " ms";

    // A silent agent fails each call at the proof's limit; the requests after a proof
    // would wait their 600 s, so the agent goes away and they end at once.
    if (c.prove) agent.reset();
    for (auto& f : catalogs) {
      test::HttpResult r = f.get();
      EXPECT_EQ(r.status, 400);
      // The sentence tells which step failed: the proof for a silent agent, the request for one
      // that stops after its proof.
      EXPECT_EQ(r.body, Json({{"error", c.prove ? kAgentRequestOffline : kAgentIdentityOffline}}).dump());
    }
  }
}

TEST(Utf8Prefix, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 600; ++i) text += (i % 3 == 0) ? "a" : (i % 3 == 1 ? "\u0436" : "\U0001F600");
  // Indexes 0 to 499 are kept. Remainders 0 and 1 occur 167 times each and remainder 2 occurs 166
  // times, which makes 167 + 334 + 664 = 1165 bytes.
  std::string cut = utf8_prefix(text, 500);
  // 500 characters: 167 of one byte, 167 of two and 166 of four.
  EXPECT_EQ(cut.size(), 167u + 167u * 2 + 166u * 4);
  EXPECT_EQ(text.compare(0, cut.size(), cut), 0);
  EXPECT_EQ(utf8_prefix("short", 500), "short");
  EXPECT_EQ(utf8_prefix(std::string(500, 'x'), 500), std::string(500, 'x'));
  EXPECT_EQ(utf8_prefix(std::string(501, 'x'), 500), std::string(500, 'x'));
  EXPECT_EQ(utf8_prefix("", 500), "");
}

TEST_F(AgentClientTest, TimeLimitsAndSilence) {
  // Both limits are cut to 300 ms so that the 900 ms delays below exceed them without a long test.
  mutable_limits().agent_identity_probe = std::chrono::milliseconds(300);
  mutable_limits().agent_request = std::chrono::milliseconds(300);
  {
    // Nothing listens on the agent port.
    auto r = request("GET", "/local/catalog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAgentIdentityOffline);
    EXPECT_GE(r.error().chain().size(), 2u) << "the transport error is the cause";
  }
  {
    ScriptedHttpServer server(
        agent(delayed(honest, 900), [](const ScriptedRequest&) { return json(200, "{}"); }), kAgentPort);
    auto r = request("GET", "/local/catalog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAgentIdentityOffline);
    // The late proof ended the call, so the real request did not follow.
    EXPECT_EQ(server.request_count(), 1u);
  }
  {
    ScriptedHttpServer server(
        agent(honest, delayed([](const ScriptedRequest&) { return json(200, "{}"); }, 900)), kAgentPort);
    auto r = request("GET", "/local/catalog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAgentRequestOffline);
    EXPECT_GE(r.error().chain().size(), 2u) << "the transport error is the cause";
  }
}

// With the real limits the proof must come within 3 s, while the request itself may
// take longer.
TEST_F(AgentClientTest, RealLimitsSeparateTheProofFromTheRequest) {
  {
    // 3300 ms is just over the proof's limit. The second half uses the same delay on the request
    // and succeeds, which shows that the two limits are separate.
    ScriptedHttpServer server(
        agent(delayed(honest, 3300), [](const ScriptedRequest&) { return json(200, "{}"); }), kAgentPort);
    auto r = request("GET", "/local/catalog");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kAgentIdentityOffline);
  }
  {
    ScriptedHttpServer server(
        agent(honest, delayed([](const ScriptedRequest&) { return json(200, "[]"); }, 3300)), kAgentPort);
    auto r = request("GET", "/local/catalog");
    ASSERT_TRUE(r) << r.error().joined();
  }
}

// The main paths against the real workload agent, started on the agent port inside
// this test's private network. The agent recovers interrupted work through its
// engine before it listens, so it gets a real (private) engine.
TEST_F(AgentClientTest, RealAgentAnswersAfterItsProof) {
  const std::string agent_bin = std::string(CORVANTIS_BINARY_DIR) + "/agent/corvantis-agent";
  ASSERT_EQ(::access(agent_bin.c_str(), X_OK), 0) << agent_bin << " is not built";
  auto engine = test::EngineFixture::get();
  ASSERT_TRUE(engine) << engine.error().joined();
  char dir_template[] = "/tmp/cv-agent-client-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template must be a writable array
  // and is copied to a string afterwards.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  SpawnOptions o;
  o.argv = {agent_bin};
  // AGENT_TOKEN is the key that SetUp gave the client; without the same key on both sides the
  // proof fails. The state, backup and storage paths lie in the temporary directory, so removing
  // it clears them all.
  o.env = std::vector<std::string>{"AGENT_TOKEN=" + kKey, "AGENT_HOST=127.0.0.1",
                                   "AGENT_PORT=" + std::to_string(kAgentPort), "CORVANTIS_EDITION=local",
                                   "CORVANTIS_LOCAL_TRANSPORT=udp", "AGENT_STATE_DIR=" + dir + "/state",
                                   "BACKUPS_DIR=" + dir + "/backups", "WORKLOAD_STORAGE_ROOT=" + dir + "/storage",
                                   "DOCKER_SOCKET=" + (*engine)->socket_path(),
                                   "PATH=/usr/bin:/bin"};
  const std::string log_path = dir + "/agent.log";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0) << std::strerror(errno);
  o.out = StdioSpec::null();
  o.err = StdioSpec::file(log_fd);
  auto child = spawn(o);
  ::close(log_fd);
  ASSERT_TRUE(child) << child.error().joined();
  // A destructor does the cleanup because a failed ASSERT returns early. The agent is killed and
  // reaped before its directory is removed, so it cannot write there during the removal.
  struct Stop {
    Child& c;
    std::string dir;
    ~Stop() {
      c.kill(SIGKILL);
      (void)c.wait_blocking();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } stop{*child, dir};

  // Starts as an error so that the loop below makes its first attempt.
  Status proof = Error("not tried");
  // The agent needs time before it listens. At most 100 attempts with 50 ms pauses give it about 5
  // s, plus the time the probes take.
  for (int i = 0; i < 100 && !proof; ++i) {
    proof = probe();
    if (!proof) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The streamed part is evaluated when the assertion fails, so the log is read just in that case.
  ASSERT_TRUE(proof) << proof.error().joined() << "\nagent log:\n" << [&] {
    std::ifstream in(log_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();

  auto transport = request("GET", "/local/transport");
  ASSERT_TRUE(transport) << transport.error().joined();
  EXPECT_EQ(*transport, Json({{"mode", "udp"}}));
  auto catalog = request("GET", "/local/catalog");
  ASSERT_TRUE(catalog) << catalog.error().joined();
  ASSERT_TRUE(catalog->is_array());
  ASSERT_FALSE(catalog->empty());
  EXPECT_TRUE((*catalog)[0]["key"].is_string());

  // Another installation's credential never gets past the proof.
  state.setup().agent_key = std::string(64, 'e');
  auto foreign = request("GET", "/local/catalog");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), kAgentForeignService);
}

}  // namespace
}  // namespace cv
