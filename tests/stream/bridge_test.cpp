// The stream bridge against the real service (the built executable) and, where a
// test must shorten a time limit or hold the registry lock, against the same route
// table served in this process. A scripted agent listens on the fixed agent port,
// so the whole program runs in a private network namespace.
#include "stream/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "common/detached.h"
#include "common/json.h"
#include "common/limits.h"
#include "common/stream_token.h"
#include "dashboard_routes.h"
#include "frame/router.h"
#include "store/database.h"
#include "support/await_task.h"
#include "support/fake_stream_agent.h"
#include "support/private_network.h"
#include "support/sanitized.h"
#include "support/service_fixture.h"
#include "support/ws_test_client.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::FakeStreamAgent;
using test::FakeStreamAgentOptions;
using test::WsEvent;
using test::WsTestClient;

// Checks streams from both ends: what the browser socket receives, and what the scripted agent
// recorded as opened, still open or received. One fixture starts a service process for each test;
// the other runs the accept loop on its own Runtime, so a test can change limits() or hold the
// lock on the streams registry. Both insert users, sessions and projects straight into the store
// and give the agent the service's key, without which its tokens would not match. A socket then
// opens through open_stream, with the session token as first message. The last two tests call the
// broadcast channel and the token functions directly.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

// Waits up to `limit` for `cond`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  // The steady clock keeps the deadline fixed when the system time is changed.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// Strips trailing newlines, carriage returns and spaces only; leading characters stay. The empty
// check comes first because back() on an empty string is undefined.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Writes the row over a database connection of its own, beside whatever the service has open, and
// returns the new id for use in the stream path. A failed insert is recorded as a test failure,
// but the id is still returned.
std::string add_project(const std::string& data_dir, const std::string& user) {
  std::string id = uuid_v4();
  Db db = *open_database(data_dir);
  Statement st = *db.prepare(
      "INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) "
      "VALUES(?,?,'site','static-site',x'00','/data',256,1,'running')");
  st.bind(1, id).bind(2, user);
  EXPECT_TRUE(st.run().ok());
  return id;
}

// Changes the store behind the running service, which is how the tests take access away: no
// request tells the service, so only its own re-check can notice.
void exec_sql(const std::string& data_dir, const std::string& sql) {
  Db db = *open_database(data_dir);
  EXPECT_TRUE(db.exec(sql).ok()) << sql;
}

// The sample number of a statistics message, -1 when it has none.
int64_t seq_of(const WsEvent& e) {
  auto j = parse_json_strict(e.data);
  // A message that is not JSON, not an object or has no number yields -1, below every bound the
  // callers compare with, so it fails their check instead of ending the test in an exception.
  if (!j || !j->is_object() || !j->contains("seq")) return -1;
  return (*j)["seq"].get<int64_t>();
}

// An owner and two members, each with a session and a project, on a store served
// at `port`.
struct People {
  std::string owner, alice, bob;                    // user ids
  std::string owner_token, alice_token, bob_token;  // session tokens
  std::string owner_project, alice_project, bob_project;
  // Needs a store that already has its tables. Users come first because sessions and projects are
  // inserted with the ids they return. Only the owner gets the true flag, which is what sets it
  // apart in the access tests.
  void seed(const std::string& data_dir) {
    owner = test::insert_user(data_dir, "owner", true);
    alice = test::insert_user(data_dir, "alice", false);
    bob = test::insert_user(data_dir, "bob", false);
    owner_token = test::insert_session(data_dir, owner);
    alice_token = test::insert_session(data_dir, alice);
    bob_token = test::insert_session(data_dir, bob);
    owner_project = add_project(data_dir, owner);
    alice_project = add_project(data_dir, alice);
    bob_project = add_project(data_dir, bob);
  }
};

// Opens a stream socket the way the dashboard does (same-origin), optionally
// sending the first message.
std::unique_ptr<WsTestClient> open_stream(uint16_t port, const std::string& project,
                                          const std::string& scope, const std::string& token = "",
                                          WsTestClient::Options options = {}) {
  // An origin set by the caller is kept; only an empty one is replaced by the server's own
  // address.
  if (options.origin.empty()) options.origin = "http://127.0.0.1:" + std::to_string(port);
  auto c = std::make_unique<WsTestClient>(port, "/api/stream/" + project + "/" + scope, options);
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
  // returns void.
  EXPECT_TRUE(c->ok()) << "upgrade refused with " << c->status();
  // With an empty token nothing is sent, which leaves the first message, or silence, to the test.
  if (!token.empty()) {
    EXPECT_TRUE(c->send_text(token));
  }
  return c;
}

// The connection ended without a message and without a close frame.
void expect_dropped_silently(WsTestClient& c, std::chrono::milliseconds limit, const std::string& what) {
  // No event within the limit means the connection is still open. ASSERT leaves only this helper,
  // so the calling test carries on with its next step.
  auto e = c.next(limit);
  ASSERT_TRUE(e) << what << ": still open";
  EXPECT_EQ(e->kind, WsEvent::kDropped) << what << ": got " << e->kind << " " << e->data;
}

// ---- against the built executable ----

class StreamServiceTest : public ::testing::Test {
 protected:
  // The service must be up before its key file is read, and the store must exist before people are
  // seeded. The agent is left out, since some tests need special options or no agent at first.
  void SetUp() override {
    svc_ = test::Service::start();
    ASSERT_TRUE(svc_);
    key_ = trim(test::read_file(svc_->data_dir() + "/agent.key"));
    // The key is trimmed before this check, since a stray newline would make the agent's key
    // differ from the service's. Stopping here gives a clearer failure than a refused stream
    // later.
    ASSERT_EQ(key_.size(), 64u);
    people_.seed(svc_->data_dir());
  }
  // Call this at most once in a test: the new agent is built before the old one is released, and
  // both would want the same fixed port.
  void start_agent(FakeStreamAgentOptions options = {}) {
    agent_ = std::make_unique<FakeStreamAgent>(key_, options);
  }
  std::unique_ptr<WsTestClient> open(const std::string& project, const std::string& scope,
                                     const std::string& token, WsTestClient::Options options = {}) {
    return open_stream(svc_->port(), project, scope, token, options);
  }
  // Reads until a binary message equal to `want` arrives.
  static bool await_binary(WsTestClient& c, const std::string& want) {
    // Other messages are read and thrown away, so a caller cannot look at them afterwards. The
    // match is on a whole message, not on a part of one. The 5 seconds apply to each read, so the
    // total wait can be longer while messages keep coming. A timeout, a drop or a close frame
    // gives false.
    for (;;) {
      auto e = c.next(5s);
      if (!e || e->kind == WsEvent::kDropped || e->kind == WsEvent::kCloseFrame) return false;
      if (e->kind == WsEvent::kBinary && e->data == want) return true;
    }
  }

  // Declared before agent_, so it is destroyed after it: the agent goes away first while the
  // service still runs.
  std::unique_ptr<test::Service> svc_;
  std::string key_;
  People people_;
  std::unique_ptr<FakeStreamAgent> agent_;
};

TEST_F(StreamServiceTest, RefusedFirstMessagesCloseWithoutReplyAndNeverReachTheAgent) {
  start_agent();
  std::string expired = test::insert_session(svc_->data_dir(), people_.owner, -10);
  std::string token = people_.owner_token;
  struct Case {
    std::string name;
    std::string scope;
    std::string text;    // sent as text unless empty
    std::string binary;  // sent as binary unless empty
  };
  const std::vector<Case> cases = {
      {"63 bytes", "terminal", token.substr(0, 63), ""},
      {"65 bytes", "terminal", token + "a", ""},
      {"binary first message", "terminal", "", token},
      {"unknown session", "logs", std::string(64, 'a'), ""},
      {"expired session", "stats", expired, ""},
      {"control byte", "terminal", token.substr(0, 63) + "\x01", ""},
      {"non-ASCII", "terminal", token.substr(0, 62) + "\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    auto client = open(people_.owner_project, c.scope, "");
    if (!c.text.empty()) {
      ASSERT_TRUE(client->send_text(c.text)) << c.name;
    }
    if (!c.binary.empty()) {
      ASSERT_TRUE(client->send_binary(c.binary)) << c.name;
    }
    expect_dropped_silently(*client, 3s, c.name);
  }
  // A scope outside the three is closed before any wait for the token.
  auto start = std::chrono::steady_clock::now();
  auto shell = open(people_.owner_project, "shell", "");
  expect_dropped_silently(*shell, 2s, "unknown scope");
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::time_bound(1500ms));
  EXPECT_TRUE(agent_->opened().empty());
}

TEST_F(StreamServiceTest, SilentBrowserIsDroppedAfterTheFirstMessageLimit) {
  start_agent();
  auto start = std::chrono::steady_clock::now();
  auto client = open(people_.owner_project, "terminal", "");
  // The wait is longer than the 5.5 second upper bound, so a drop that comes a little late fails
  // on the measured time rather than as a socket still open.
  expect_dropped_silently(*client, 6s, "no first message");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 3800ms);
  EXPECT_LT(waited, 5500ms);
  // A token just inside the limit is still taken.
  auto late = open(people_.owner_project, "terminal", "");
  // 3.3 seconds stays under the 3.8 second lower bound checked above, which leaves room for a slow
  // machine.
  std::this_thread::sleep_for(3300ms);
  ASSERT_TRUE(late->send_text(people_.owner_token));
  EXPECT_TRUE(await_binary(*late, "ready$ "));
}

TEST_F(StreamServiceTest, AccessRuleDecidesWhoIsServed) {
  start_agent();
  struct Case {
    std::string name;
    std::string token;
    std::string project;
    bool served;
    std::string user;  // expected "sub" of the agent's token
  };
  // The expected user is the one whose session was sent, not the one who owns the project: the
  // owner opening bob's project must reach the agent as the owner.
  const std::vector<Case> cases = {
      {"member on another member's project", people_.alice_token, people_.bob_project, false, ""},
      {"member on the owner's project", people_.alice_token, people_.owner_project, false, ""},
      {"no such project", people_.owner_token, uuid_v4(), false, ""},
      {"member on its own project", people_.alice_token, people_.alice_project, true, people_.alice},
      {"owner on a member's project", people_.owner_token, people_.bob_project, true, people_.owner},
  };
  for (const auto& c : cases) {
    // opened() keeps growing over the cases, so each one is judged by the change from this count:
    // none when refused, exactly one when served.
    size_t before = agent_->opened().size();
    auto client = open(c.project, "terminal", c.token);
    if (!c.served) {
      expect_dropped_silently(*client, 3s, c.name);
      EXPECT_EQ(agent_->opened().size(), before) << c.name;
      continue;
    }
    // Waiting for the prompt first proves that the agent has the stream, so the list read next
    // already holds it.
    EXPECT_TRUE(await_binary(*client, "ready$ ")) << c.name;
    auto opened = agent_->opened();
    ASSERT_EQ(opened.size(), before + 1) << c.name;
    EXPECT_EQ(opened.back().project, c.project) << c.name;
    EXPECT_EQ(opened.back().user, c.user) << c.name;
    EXPECT_EQ(opened.back().scope, "terminal") << c.name;
  }
}

TEST_F(StreamServiceTest, ForeignAgentOrNoAgentEndsTheSocket) {
  {
    // No agent has been started yet, so nothing listens on the agent port. The block closes this
    // client before the foreign agent starts.
    auto client = open(people_.owner_project, "terminal", people_.owner_token);
    expect_dropped_silently(*client, 6s, "no agent");
  }
  FakeStreamAgentOptions foreign;
  foreign.foreign = true;
  start_agent(foreign);
  // The token, project and scope are ones that work with an ordinary agent in the logs test, so
  // the agent is the only difference.
  auto client = open(people_.owner_project, "logs", people_.owner_token);
  expect_dropped_silently(*client, 6s, "foreign agent");
  EXPECT_TRUE(agent_->opened().empty());
}

TEST_F(StreamServiceTest, TerminalRelaysBothWaysAndEndsWithTheShell) {
  start_agent();
  auto term = open(people_.owner_project, "terminal", people_.owner_token);
  ASSERT_TRUE(await_binary(*term, "ready$ "));
  // In a raw string the \r stays a backslash and an r, as JSON needs. The echo expected below is
  // an ordinary literal, so it holds a real carriage return: the agent decodes the field, while
  // the service passes the text on as it came.
  const std::string input = R"({"t":"input","d":"echo hi\r"})";
  const std::string resize = R"({"t":"resize","cols":100,"rows":22})";
  ASSERT_TRUE(term->send_text(input));
  EXPECT_TRUE(await_binary(*term, "echo hi\r"));
  ASSERT_TRUE(term->send_text(resize));
  EXPECT_TRUE(await_binary(*term, "resized 100x22"));
  // Binary browser messages are not for the agent; text is passed on unchanged.
  ASSERT_TRUE(term->send_binary("raw bytes"));
  ASSERT_TRUE(term->send_text("not json"));
  ASSERT_TRUE(term->send_text(R"({"t":"input","d":"é"})"));
  // Messages on one socket keep their order, so once this echo is back the agent has handled
  // everything sent before it and the list below is complete.
  EXPECT_TRUE(await_binary(*term, "é"));
  // Comparing the whole list proves three things at once: the binary message is missing, the text
  // that is not JSON is present, and nothing was reordered or rewritten.
  EXPECT_EQ(agent_->received("terminal"),
            (std::vector<std::string>{input, resize, "not json", R"({"t":"input","d":"é"})"}));
  // The shell exiting closes the agent stream; the browser's connection is then
  // dropped without a close frame of the service's own.
  ASSERT_TRUE(term->send_text(R"({"t":"input","d":"exit\r"})"));
  EXPECT_TRUE(await_binary(*term, "exit\r"));
  expect_dropped_silently(*term, 3s, "after exit");
  // Polled, because the agent's count may drop slightly later than the browser's connection.
  EXPECT_TRUE(eventually([&] { return agent_->open_now("terminal") == 0; }));
}

TEST_F(StreamServiceTest, LogsArriveAsTextAndBrowserTextNeverReachesTheAgent) {
  start_agent();
  auto logs = open(people_.owner_project, "logs", people_.owner_token);
  std::string text;
  // Each of the two lines has 11 bytes with its newline, 22 in all. The text is collected until
  // then because the lines may arrive in one message or in several.
  while (text.size() < 22) {
    auto e = logs->next(5s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, WsEvent::kText) << e->data;
    text += e->data;
  }
  EXPECT_EQ(text, "log line 1\nlog line 2\n");
  ASSERT_TRUE(logs->send_text(R"({"t":"input","d":"rm -rf /\r"})"));
  ASSERT_TRUE(logs->send_binary("bytes"));
  // Here the timeout is the wanted result, since a drop would arrive as an event. The half second
  // also gives the input time to reach the agent, if it were passed on, before received() is read.
  EXPECT_FALSE(logs->next(500ms)) << "the logs socket must stay open and quiet";
  EXPECT_TRUE(agent_->received("logs").empty());
  EXPECT_EQ(agent_->open_now("logs"), 1);
  logs->drop();
  EXPECT_TRUE(eventually([&] { return agent_->open_now("logs") == 0; }));
}

TEST_F(StreamServiceTest, StatisticsFanOutFromOneAgentStream) {
  start_agent();
  const std::string& p = people_.owner_project;
  std::vector<std::unique_ptr<WsTestClient>> viewers;
  viewers.push_back(open(p, "stats", people_.owner_token));
  viewers.push_back(open(p, "stats", people_.owner_token));
  viewers.push_back(open(p, "stats", people_.owner_token));
  for (auto& v : viewers) {
    auto e = v->next(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, WsEvent::kText);
    EXPECT_GE(seq_of(*e), 0) << e->data;
  }
  // Counts every statistics stream the agent has ever accepted, while open_now counts those open
  // at this moment. Only the first shows a second stream that was opened and closed again.
  auto stats_opened = [&] {
    auto o = agent_->opened();
    return std::count_if(o.begin(), o.end(), [](auto& x) { return x.scope == "stats"; });
  };
  EXPECT_EQ(stats_opened(), 1);
  EXPECT_EQ(agent_->open_now("stats"), 1);
  // One viewer leaving keeps the others' samples flowing.
  viewers[0]->drop();
  for (size_t i = 1; i < viewers.size(); ++i) {
    // Starting at -1 lets sample 0 pass, while a message without a number, also -1, fails. Numbers
    // must rise but need not be consecutive, since a viewer may skip samples.
    int64_t last = -1;
    for (int n = 0; n < 5; ++n) {
      auto e = viewers[i]->next(5s);
      ASSERT_TRUE(e);
      ASSERT_EQ(e->kind, WsEvent::kText);
      EXPECT_GT(seq_of(*e), last);
      last = seq_of(*e);
    }
  }
  // The last viewer leaving ends the agent stream; the next viewer starts another.
  viewers[1]->drop();
  viewers[2]->drop();
  // The old stream must be gone before the next viewer opens, or that viewer could join it and the
  // count below would stay at 1.
  EXPECT_TRUE(eventually([&] { return agent_->open_now("stats") == 0; }));
  auto again = open(p, "stats", people_.owner_token);
  auto e = again->next(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, WsEvent::kText);
  EXPECT_EQ(stats_opened(), 2);
  // A different project has a stream of its own.
  auto other = open(people_.bob_project, "stats", people_.owner_token);
  // The first sample proves that this project's agent stream is up before the open streams are
  // counted.
  ASSERT_TRUE(other->next(5s));
  EXPECT_EQ(agent_->open_now("stats"), 2);
  // The agent ending the stream ends every viewer of it.
  agent_->end_stats();
  // Samples may still be queued ahead of the end, so this waits for the end itself instead of
  // expecting the very next event to be a drop.
  EXPECT_TRUE(again->await_end(5s));
  EXPECT_TRUE(other->await_end(5s));
}

TEST_F(StreamServiceTest, SlowViewerSkipsSamplesWithoutSlowingTheOthers) {
  FakeStreamAgentOptions fast;
  fast.stats_interval = 2ms;
  fast.stats_pad = 32 * 1024;
  start_agent(fast);
  const std::string& p = people_.owner_project;
  WsTestClient::Options slow_options;
  slow_options.paused = true;
  slow_options.receive_buffer = 4096;
  auto slow = open(p, "stats", people_.owner_token, slow_options);
  auto quick = open(p, "stats", people_.owner_token);
  // Read the quick viewer for a while, with the slow one not reading at all. A viewer
  // held back by the slow one stops getting samples at all once the slow one's
  // buffers are full; the count is the sampling rate's, so a sanitizer build (a few
  // times slower at making and relaying samples) reads for longer.
  int quick_count = 0;
  auto until = std::chrono::steady_clock::now() + (test::kSanitized ? 4500ms : 1500ms);
  while (std::chrono::steady_clock::now() < until) {
    auto e = quick->next(1s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, WsEvent::kText);
    ++quick_count;
  }
  EXPECT_GT(quick_count, 100) << "the quick viewer was held back";
  slow->resume();
  int64_t last = -1;
  bool skipped = false;
  for (int n = 0; n < 400 && !skipped; ++n) {
    auto e = slow->next(2s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->kind, WsEvent::kText);
    int64_t s = seq_of(*e);
    if (last >= 0 && s > last + 1) skipped = true;
    last = s;
  }
  EXPECT_TRUE(skipped) << "the slow viewer saw every sample";
  EXPECT_EQ(agent_->open_now("stats"), 1);
}

TEST_F(StreamServiceTest, UpgradeIsGuardedAndRefusedRequestsGetFrameworkReplies) {
  start_agent();
  WsTestClient::Options foreign;
  foreign.origin = "http://evil.example";
  // Built directly, because open_stream would record the refused upgrade as a failure.
  WsTestClient c(svc_->port(), "/api/stream/" + people_.owner_project + "/terminal", foreign);
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.status(), 403u);
  // The same path as an ordinary GET without upgrade headers. The exact body is compared, so a
  // change in the wording of the reply fails here.
  auto plain = svc_->request("GET", "/api/stream/" + people_.owner_project + "/terminal");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
  EXPECT_TRUE(agent_->opened().empty());
}

TEST_F(StreamServiceTest, BadInputOnOneSocketLeavesEveryOtherStreamRunning) {
  start_agent();
  auto term = open(people_.owner_project, "terminal", people_.owner_token);
  ASSERT_TRUE(await_binary(*term, "ready$ "));
  auto stats = open(people_.owner_project, "stats", people_.owner_token);
  ASSERT_TRUE(stats->next(5s));
  std::vector<std::unique_ptr<WsTestClient>> bad;
  // These are refused for different reasons: the right length but no such session, a valid session
  // without access to the project, a short broken text, and a message of 65536 bytes.
  bad.push_back(open(people_.owner_project, "terminal", std::string(64, 'z')));
  bad.push_back(open(people_.bob_project, "logs", people_.alice_token));
  bad.push_back(open(people_.owner_project, "stats", "{\"t\":"));
  bad.push_back(open(people_.owner_project, "terminal", std::string(1 << 16, 'x')));
  for (auto& b : bad) expect_dropped_silently(*b, 3s, "bad input");
  // Malformed messages on an open terminal are the agent's to ignore.
  ASSERT_TRUE(term->send_text("{{{"));
  ASSERT_TRUE(term->send_text(R"({"t":"input","d":"still here"})"));
  EXPECT_TRUE(await_binary(*term, "still here"));
  for (int n = 0; n < 3; ++n) {
    auto e = stats->next(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, WsEvent::kText);
  }
}

// ---- in this process: shortened limits and the registry itself ----

class InProcessStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = limits();
    ASSERT_TRUE(init_database(dir_.path()).ok());
    state_ = make_app_state(rt_.executor());
    state_.setup().data_dir = dir_.path();
    state_.setup().agent_key = std::string(64, '7');
    acceptor_ = std::make_unique<http::tcp::acceptor>(rt_.executor());
    http::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_->open(ep.protocol());
    acceptor_->bind(ep);
    acceptor_->listen();
    port_ = acceptor_->local_endpoint().port();
    state_.setup().port = port_;
    auto hooks = build_router(state_);
    asio::co_spawn(new_strand(rt_.executor()), accept_loop(*acceptor_, rt_.executor(), hooks),
                   asio::detached);
    people_.seed(dir_.path());
    agent_ = std::make_unique<FakeStreamAgent>(state_.fixed->agent_key);
  }
  void TearDown() override {
    agent_.reset();
    asio::post(rt_.executor(), [this] {
      boost::system::error_code e;
      acceptor_->close(e);
    });
    std::this_thread::sleep_for(50ms);
    rt_.stop();
    // Only once the workers are gone: they read the table without a lock.
    mutable_limits() = saved_;
  }
  // Runs `f` on the workers with the `streams` lock held.
  template <class F>
  void with_streams_locked(F f) {
    auto task = [this, &f]() -> Task<bool> {
      AsyncMutex::Guard guard = co_await state_.streams->lock.lock();
      f(state_.streams->entries);
      co_return true;
    };
    test::await_task(rt_, task());
  }

  Limits saved_;
  test::TempDir dir_;
  // Declared before the state, the acceptor and the agent, so it is destroyed after them; the
  // first two are built on its executor.
  Runtime rt_{2, 4};
  AppState state_;
  std::unique_ptr<http::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  People people_;
  std::unique_ptr<FakeStreamAgent> agent_;
};

TEST_F(InProcessStreamTest, RecheckEndsStreamsAfterSignOutOrLostAccess) {
  mutable_limits().stream_recheck = 300ms;
  auto term = open_stream(port_, people_.owner_project, "terminal", people_.owner_token);
  auto logs = open_stream(port_, people_.alice_project, "logs", people_.alice_token);
  auto stats = open_stream(port_, people_.bob_project, "stats", people_.bob_token);
  ASSERT_TRUE(term->next(5s));
  ASSERT_TRUE(logs->next(5s));
  ASSERT_TRUE(stats->next(5s));
  // Several re-checks pass while nothing changes.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(agent_->open_now("terminal"), 1);
  // Signing out (the session row goes) ends the owner's terminal at the next tick.
  exec_sql(dir_.path(), "DELETE FROM sessions WHERE user='" + people_.owner + "'");
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(term->await_end(test::time_bound(3s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::time_bound(1500ms));
  EXPECT_TRUE(eventually([&] { return agent_->open_now("terminal") == 0; }));
  EXPECT_EQ(agent_->open_now("logs"), 1);
  // A removed project ends the member's log stream; an expired session the stats.
  exec_sql(dir_.path(), "DELETE FROM projects WHERE id='" + people_.alice_project + "'");
  EXPECT_TRUE(logs->await_end(test::time_bound(3s)));
  exec_sql(dir_.path(), "UPDATE sessions SET expires=unixepoch()-1 WHERE user='" + people_.bob + "'");
  EXPECT_TRUE(stats->await_end(test::time_bound(3s)));
  EXPECT_TRUE(eventually([&] {
    bool empty = false;
    with_streams_locked([&](auto& entries) { empty = entries.empty(); });
    return empty && agent_->open_now("stats") == 0;
  }));
}

TEST_F(InProcessStreamTest, UpgradedStreamsKeepNoneOfTheHttpTimeLimits) {
  // A reference to the live limits, so each assignment takes effect at once; TearDown puts the
  // saved values back.
  Limits& lim = mutable_limits();
  lim.http_header_read = 200ms;
  lim.http_body_read = 200ms;
  lim.http_keep_alive_idle = 200ms;
  lim.http_write_progress = 200ms;
  auto term = open_stream(port_, people_.owner_project, "terminal", people_.owner_token);
  ASSERT_TRUE(term->next(5s));
  // Quiet for several times every HTTP limit, the stream still carries input.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(term->send_text(R"({"t":"input","d":"still here"})"));
  bool echoed = false;
  // Other output, such as a prompt, is skipped. A timeout, a drop or a close frame leaves the loop
  // with echoed still false.
  while (!echoed) {
    auto e = term->next(5s);
    if (!e || e->kind == WsEvent::kDropped || e->kind == WsEvent::kCloseFrame) break;
    echoed = e->kind == WsEvent::kBinary && e->data == "still here";
  }
  EXPECT_TRUE(echoed);
}

TEST_F(InProcessStreamTest, ViewerSubscribingWhileTheLastOneLeavesKeepsThePump) {
  const std::string& p = people_.owner_project;
  auto first = open_stream(port_, p, "stats", people_.owner_token);
  ASSERT_TRUE(first->next(5s));
  // Hold the registry lock while the only viewer leaves: the pump learns that no
  // receiver is left and waits for the lock to end itself.
  std::unique_ptr<StatsBroadcast::Receiver> late;
  asio::any_io_executor ex = rt_.executor();
  auto hold = [&]() -> Task<bool> {
    // The guard lives in the coroutine frame, so the lock stays held across every wait below and
    // is released when the coroutine returns.
    AsyncMutex::Guard guard = co_await state_.streams->lock.lock();
    auto found = state_.streams->entries.find(p);
    // EXPECT with an explicit co_return, because a fatal gtest assertion contains a plain return,
    // which a coroutine may not have.
    EXPECT_NE(found, state_.streams->entries.end());
    if (found == state_.streams->entries.end()) co_return false;
    first->drop();
    asio::steady_timer timer(ex);
    // Up to 500 rounds of 10 ms, about 5 seconds, for the channel to notice the dropped viewer.
    // Waiting on a timer leaves the worker thread free for the pump, which a blocking sleep would
    // not.
    for (int i = 0; i < 500 && found->second->receiver_count() > 0; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(found->second->receiver_count(), 0u);
    // Give the pump time to queue for the lock, then subscribe under it the way a
    // browser does at that moment.
    timer.expires_after(300ms);
    co_await timer.async_wait(asio::use_awaitable);
    // The count goes from 0 back to 1 before the lock is released, so a pump that gets the lock
    // next must look at the count again rather than trust what it saw earlier.
    late = found->second->subscribe(ex);
    co_return true;
  };
  test::await_task(rt_, hold());
  ASSERT_TRUE(late);
  // The late viewer gets samples, not a closed channel, and the same agent stream
  // and registry entry serve it.
  auto receive = [&]() -> Task<std::optional<std::string>> { co_return co_await late->receive(); };
  for (int n = 0; n < 3; ++n) {
    auto got = test::await_task(rt_, receive());
    ASSERT_TRUE(got) << "the late subscriber was handed a closed channel";
    EXPECT_NE(got->find("\"seq\""), std::string::npos);
  }
  EXPECT_EQ(agent_->open_now("stats"), 1);
  auto o = agent_->opened();
  // Still one stream in the agent's whole history, so the samples did not come from a pump that
  // was quietly replaced.
  EXPECT_EQ(std::count_if(o.begin(), o.end(), [](auto& x) { return x.scope == "stats"; }), 1);
  // A browser joining now shares that stream too.
  auto second = open_stream(port_, p, "stats", people_.owner_token);
  ASSERT_TRUE(second->next(5s));
  EXPECT_EQ(agent_->open_now("stats"), 1);
  // Dropping both ends the pump and its entry.
  late.reset();
  second->drop();
  EXPECT_TRUE(eventually([&] { return agent_->open_now("stats") == 0; }));
  bool empty = false;
  with_streams_locked([&](auto& entries) { empty = entries.empty(); });
  EXPECT_TRUE(empty);
}

TEST_F(InProcessStreamTest, RecheckRunsWhileTheAgentConnectionIsStillBeingMade) {
  mutable_limits().stream_recheck = 300ms;
  // An agent that takes the connection and never answers the upgrade.
  agent_->stall_upgrades(true);
  struct Case {
    std::string name;
    std::string project, scope, token;
    std::string revoke;  // SQL that takes the access away
  };
  const std::vector<Case> cases = {
      {"signed out of a terminal", people_.owner_project, "terminal", people_.owner_token,
       "DELETE FROM sessions WHERE user='" + people_.owner + "'"},
      {"project removed under its logs", people_.alice_project, "logs", people_.alice_token,
       "DELETE FROM projects WHERE id='" + people_.alice_project + "'"},
  };
  std::vector<std::unique_ptr<WsTestClient>> sockets;
  for (const auto& c : cases) sockets.push_back(open_stream(port_, c.project, c.scope, c.token));
  ASSERT_TRUE(eventually([&] { return agent_->stalled_now() == 2; }));
  // Re-checks that pass leave the waiting sockets alone.
  for (auto& s : sockets) EXPECT_FALSE(s->next(1000ms)) << "closed while its access still holds";
  int stalled = 2;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    exec_sql(dir_.path(), cases[i].revoke);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(sockets[i]->await_end(test::time_bound(3s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, test::time_bound(1500ms));
    // The unfinished agent connection is given up with it.
    --stalled;
    EXPECT_TRUE(eventually([&] { return agent_->stalled_now() == stalled; }));
  }
  EXPECT_TRUE(agent_->opened().empty());
}

TEST_F(InProcessStreamTest, PumpWhoseAgentConnectionIsUnfinishedEndsWithItsLastViewer) {
  const std::string& p = people_.owner_project;
  // Takes the lock for each look, so it can be polled with eventually while the workers change the
  // registry.
  auto registry_empty = [&] {
    bool empty = false;
    with_streams_locked([&](auto& entries) { empty = entries.empty(); });
    return empty;
  };
  agent_->stall_upgrades(true);
  auto first = open_stream(port_, p, "stats", people_.owner_token);
  ASSERT_TRUE(eventually([&] { return agent_->stalled_now() == 1; }));
  auto second = open_stream(port_, p, "stats", people_.owner_token);
  // That no second connection is made can only be shown by waiting for a while and counting again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent_->stalled_now(), 1) << "the second viewer must share the pump";
  first->drop();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent_->stalled_now(), 1) << "a viewer is still there";
  EXPECT_FALSE(registry_empty());
  // The last viewer leaving ends the pump, its connection attempt and its entry.
  second->drop();
  EXPECT_TRUE(eventually([&] { return agent_->stalled_now() == 0; }));
  EXPECT_TRUE(eventually(registry_empty));
  // A later viewer starts a fresh pump and gets samples.
  agent_->stall_upgrades(false);
  auto later = open_stream(port_, p, "stats", people_.owner_token);
  auto e = later->next(5s);
  ASSERT_TRUE(e) << "the later viewer joined a silent channel";
  EXPECT_EQ(e->kind, WsEvent::kText);
  EXPECT_GE(seq_of(*e), 0) << e->data;
  EXPECT_EQ(agent_->open_now("stats"), 1);
}

// ---- the broadcast channel and the stream token ----

TEST(StatsBroadcastTest, LaggingReceiverSkipsToTheOldestHeldMessage) {
  Runtime rt(2, 1);
  auto channel = StatsBroadcast::create(rt.executor());
  // Sent with no receiver present, so neither of the two below may see it: the first message the
  // quick one takes is m0.
  channel->send("before anyone listens");
  auto slow = channel->subscribe(rt.executor());
  auto quick = channel->subscribe(rt.executor());
  auto take = [](StatsBroadcast::Receiver& r) -> Task<std::optional<std::string>> {
    co_return co_await r.receive();
  };
  // The quick receiver takes each message before the next is sent, so it never falls behind. The
  // slow one takes nothing until all ten are out.
  for (int i = 0; i < 10; ++i) {
    channel->send("m" + std::to_string(i));
    auto got = test::await_task(rt, take(*quick));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  // The channel holds the newest four messages. After m0 to m9, the slow receiver's place at m0 is
  // gone, so it moves on to m6, counts m0 to m5 as 6 skipped, and then reads m6 to m9.
  for (int i = 6; i < 10; ++i) {
    auto got = test::await_task(rt, take(*slow));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "m" + std::to_string(i));
  }
  EXPECT_EQ(slow->skipped(), 6u);
  EXPECT_EQ(quick->skipped(), 0u);
  EXPECT_EQ(channel->receiver_count(), 2u);
  // Destroying a receiver is what lowers the count; the pump tests above rely on this to detect
  // the last viewer leaving.
  slow.reset();
  EXPECT_EQ(channel->receiver_count(), 1u);
  // A message sent before the close is still delivered. Only the receive after it comes back
  // empty, which marks the end.
  channel->send("last");
  channel->close();
  auto last = test::await_task(rt, take(*quick));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "last");
  EXPECT_FALSE(test::await_task(rt, take(*quick)));
}

TEST(StreamToken, IssuedUrlCarriesATokenTheAgentAccepts) {
  AppState state;
  state.setup().agent_key = std::string(64, 'k');
  std::string url = issue_agent_jwt(state, "user-1", "proj-1", "logs");
  const std::string prefix = "ws://127.0.0.1:18742/ws/logs?token=";
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string token = url.substr(prefix.size());
  auto ok = verify_stream_token(state.fixed->agent_key, token, "logs");
  ASSERT_TRUE(ok) << ok.error().joined();
  EXPECT_EQ(ok->project, "proj-1");
  EXPECT_EQ(ok->user, "user-1");
  // The same token is refused for another scope, and on the next line under another key of the
  // same length, so acceptance depends on both.
  EXPECT_FALSE(verify_stream_token(state.fixed->agent_key, token, "stats"));
  EXPECT_FALSE(verify_stream_token(std::string(64, 'j'), token, "logs"));
  // The part before the first dot is the token's header. It is compared as a whole, so even a
  // change in field order or spacing shows up.
  EXPECT_EQ(token.substr(0, token.find('.')), "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9");
}

}  // namespace
}  // namespace cv
