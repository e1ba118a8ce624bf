// The host firewall rule decision: which installs and releases reach the firewall,
// a store that cannot list, failing firewall changes, and the release at a
// monitor's own teardown. The firewall change is replaced by a recorder; a
// dashboard publication runs the fake edge program (tests/support/fake_edge.h) in
// this test's own namespace.
#include "network/host_firewall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "edge/edge_options.h"
#include "host_factory.h"
#include "macos/app_firewall.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "store/database.h"
#include "store/publications.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/fake_edge.h"
#include "support/fake_program.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

// Runs during static initialization, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object; the pointer exists only to give the call a place at
// namespace scope.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

using namespace std::chrono_literals;

constexpr const char* kApprovalText = "Administrator approval is required to finish this change.";

// Joins a store in a temporary directory to a recorder that stands in for the firewall change. A
// test stores publications, calls sync(), activates or retires, then compares recorded() with the
// installs (true) and releases (false) it expects.
class HostFirewallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_fresh_store();
    // The recorder reads `state`, `answer` and `throws` when it is called, not when it is
    // installed, so it follows a store replaced or an answer changed in the middle of a test.
    set_host_firewall_change_for_tests([this](const std::string& data_dir, bool install) {
      std::lock_guard lock(mu);
      EXPECT_EQ(data_dir, state.fixed->data_dir);
      // Recorded before the throw, so a change that breaks off still counts as having reached the
      // firewall.
      calls.push_back(install);
      if (throws) throw std::runtime_error("broke off");
      return answer;
    });
  }
  void TearDown() override {
    // Stopping comes before the recorder is cleared and the options are reset, so that work left
    // over from the test does not meet the real firewall change or limits changing under it.
    rt.stop();
    set_host_firewall_change_for_tests(nullptr);
    mutable_edge_test_options() = EdgeTestOptions{};
    mutable_limits() = Limits{};
  }

  // Also called at the start of each table row, so rows share no publications or recorded calls.
  // It leaves `answer` and `throws` alone: a row that needs other values sets them itself.
  void use_fresh_store() {
    data = std::make_unique<test::TempDir>();
    ASSERT_TRUE(init_database(data->path()));
    ServiceContext& ctx = state.setup();
    ctx.data_dir = data->path();
    ctx.edge_key = std::string(64, 'e');
    std::lock_guard lock(mu);
    calls.clear();
  }
  // Writes the publication to the store without activating it, so nothing is recorded by this
  // step.
  void store(const std::string& id, bool firewall, bool removing) {
    Rule r = udp_rule(firewall);
    r.removing = removing;
    ASSERT_TRUE(test::await_task(rt, store_publication(state, id, r)));
  }
  // Asks for the host rule directly, without an activation, on the same address and port that
  // udp_rule() uses.
  Status sync(const std::string& id, bool install) {
    auto address = boost::asio::ip::make_address(test::kHostPublicV4);
    return test::await_task(rt, sync_host_rule(state, id, address, 40500, true, install));
  }
  // Returns a copy taken under the lock, so a comparison never reads the vector while the recorder
  // appends to it.
  std::vector<bool> recorded() {
    std::lock_guard lock(mu);
    return calls;
  }
  static Rule udp_rule(bool firewall) {
    Rule r;
    r.kind = "service";
    r.target = 41000;
    r.listen = 40500;
    r.external = 40500;
    r.protocol = "udp";  // no probe of the target
    r.firewall = firewall;
    r.bind = test::kHostPublicV4;
    return r;
  }

  Runtime rt;
  // Built from the executor of `rt`, so it must stay declared after it.
  AppState state = make_app_state(rt.executor());
  std::unique_ptr<test::TempDir> data;
  std::mutex mu;
  std::vector<bool> calls;  // install flags of the firewall changes, in order
  // What the recorder returns; a default Status means success. It is not used while `throws` is
  // set.
  Status answer;
  bool throws = false;
};

// A release is passed on only when no other stored publication has `firewall` set and `removing`
// clear. In the first row b meets both conditions, so releasing a records nothing; in the third b
// is being removed, so the same release records {false}.
TEST_F(HostFirewallTest, ReleaseReachesTheFirewallOnlyForTheLastPublicationThatNeedsIt) {
  struct Stored {
    const char* id;
    bool firewall, removing;
  };
  struct Op {
    const char* id;
    bool install;
  };
  struct Case {
    const char* what;
    std::vector<Stored> stored;
    std::vector<Op> ops;
    std::vector<bool> expected;
  };
  const std::vector<Case> cases = {
      {"two with the rule: releasing the first leaves it", {{"a", true, false}, {"b", true, false}},
       {{"a", false}}, {}},
      {"the last one releases it", {{"b", true, false}}, {{"b", false}}, {false}},
      {"the other one is being removed", {{"a", true, false}, {"b", true, true}},
       {{"a", false}}, {false}},
      {"the other one has no rule", {{"a", true, false}, {"b", false, false}}, {{"a", false}},
       {false}},
      {"the handled publication never counts, whatever it stores", {{"a", true, false}},
       {{"a", false}}, {false}},
      {"install always reaches the firewall, twice too", {{"a", true, false}, {"b", true, false}},
       {{"b", true}, {"b", true}}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_store();
    for (const auto& s : c.stored) store(s.id, s.firewall, s.removing);
    // A withheld release still reports success: the first row passes here although no call is
    // recorded.
    for (const auto& op : c.ops) EXPECT_TRUE(sync(op.id, op.install));
    EXPECT_EQ(recorded(), c.expected);
  }
}

TEST_F(HostFirewallTest, StoreThatCannotListTouchesNothing) {
  store("a", true, false);
  {
    Db db = open_database(data->path()).value();
    // The JSON lacks its closing brace. The SQL is valid, so the insert succeeds, but this one row
    // makes the whole listing fail instead of being skipped.
    ASSERT_TRUE(db.exec("INSERT INTO publications VALUES('broken','{\"kind\":\"service\"')"));
  }
  auto listed = test::await_task(rt, list_publications(state));
  ASSERT_FALSE(listed);
  // An install fails here as well, although other publications never hold it back: both directions
  // depend on a listing that works.
  for (bool install : {true, false}) {
    Status s = sync("a", install);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), listed.error().message());
  }
  // Activation of a rule that asks for the host rule fails before the firewall.
  Rule r = udp_rule(true);
  Status activated = test::await_task(rt, activate_publication(state, uuid_v4(), r));
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error().message(), listed.error().message());
  EXPECT_TRUE(recorded().empty());
  // The failed activation must not leave the public UDP port bound.
  EXPECT_TRUE(test::public_port_free(r.listen, SOCK_DGRAM));
}

TEST_F(HostFirewallTest, FailedChangeFailsTheActivation) {
  struct Case {
    const char* what;
    Status answer;
    bool throws;
    const char* error;
  };
  // In the second row the exception's own text does not come through; the activation reports the
  // fixed text for a job that broke off.
  const std::vector<Case> cases = {
      {"the firewall refuses", Error(kApprovalText), false, kApprovalText},
      {"the job breaks off", Status{}, true, kHostFirewallBrokeOffText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_store();
    answer = c.answer;
    throws = c.throws;
    Rule r = udp_rule(true);
    std::string id = uuid_v4();
    ASSERT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    Status s = test::await_task(rt, activate_publication(state, id, r));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    // Exactly one install: a failed one is not followed by a release.
    EXPECT_EQ(recorded(), std::vector<bool>{true});
    EXPECT_TRUE(test::public_port_free(r.listen, SOCK_DGRAM));
  }
}

// The macOS firewall itself behind the removal, with a listing that fails: with
// nothing remembered the release runs no command and the removal finishes; with a
// policy remembered the listing is needed, so the removal stops and the rule stays
// marked `removing` for a later attempt.
TEST_F(HostFirewallTest, RemovalWithNothingRememberedNeverReadsTheFirewall) {
  // Clears the recorder so that the change goes through the platform set for each row.
  set_host_firewall_change_for_tests(nullptr);
  test::TempDir fakes;
  PlatformOptions options;
  options.executable = fakes.file("corvantis");
  options.table.programs.socketfilterfw = fakes.file("socketfilterfw");
  options.table.programs.osascript = fakes.file("osascript");
  // Each fake program appends its arguments as one line to `ran` and then fails, so the file shows
  // which commands were tried and in what order.
  for (const char* program : {"socketfilterfw", "osascript"})
    test::write_script(fakes.file(program), "echo \"$*\" >> " + fakes.file("ran") + "\nexit 1\n");
  struct Case {
    const char* what;
    const char* remembered;  // nullptr: nothing
    bool removed;
  };
  const std::vector<Case> cases = {
      {"nothing remembered", nullptr, true},
      {"a policy remembered", "missing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_store();
    state.setup().platform = make_platform(HostKind::kMacos, options);
    if (c.remembered) test::set_setting(data->path(), kMacFirewallOriginalSetting, c.remembered);
    ::unlink(fakes.file("ran").c_str());
    store("a", true, false);
    Status retired = test::await_task(rt, retire_publication(state, "a", udp_rule(true)));
    auto listed = test::await_task(rt, list_publications(state));
    ASSERT_TRUE(listed);
    if (c.removed) {
      EXPECT_TRUE(retired) << retired.error().joined();
      EXPECT_TRUE(listed->empty());
      // The file was deleted at the start of the row, so an empty read means that neither program
      // ran.
      EXPECT_EQ(test::read_file(fakes.file("ran")), "");
    } else {
      ASSERT_FALSE(retired);
      EXPECT_EQ(retired.error().message(), kCannotReadFirewallText);
      ASSERT_EQ(listed->size(), 1u);
      // The publication was stored with `removing` clear, so the mark comes from the attempted
      // removal.
      EXPECT_TRUE(listed->front().second.removing);
      // Only the listing ran; its failure stopped the removal before any command that would change
      // the firewall.
      EXPECT_EQ(test::read_file(fakes.file("ran")), "--listapps\n");
    }
  }
}

// A dashboard publication with the host rule: a monitor that ends by itself (its
// HTTPS worker gone) releases the rule and says how that went; a removal leaves
// the release to the remover.
TEST_F(HostFirewallTest, MonitorTeardownReleasesTheRuleUnlessRemoved) {
  // A short monitor interval keeps the wait for the teardown brief; TearDown() restores the
  // limits.
  mutable_limits().publication_monitor = 200ms;
  mutable_edge_test_options().worker_program = CORVANTIS_BIN;
  struct Case {
    const char* what;
    bool removed;       // retired through the removal instead of the worker's end
    Status release;     // the firewall's answer to the release
    // The text left in the status at the end. In the removal row it still says installed, because
    // the monitor does not report a release it did not make.
    const char* firewall_text;
  };
  const std::vector<Case> cases = {
      {"worker gone, release succeeds", false, Status{}, kStatusHostRuleRemoved},
      {"worker gone, release fails", false, Error(kApprovalText), kStatusFirewallPending},
      {"removed by the owner", true, Status{}, kStatusHostRuleInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    use_fresh_store();
    ::mkdir((data->path() + "/tls").c_str(), 0700);
    test::install_fake_edge(data->path() + "/tls/caddy");
    // The install during activation must succeed. Without this, the approval error left by the
    // second row would fail the activation in the third.
    answer = Status{};
    Rule r;
    r.kind = "dashboard";
    r.target = kEdgeInternalPort;
    r.listen = 40443;
    r.external = 443;
    r.protocol = "tcp";
    r.firewall = true;
    r.hostname = "example.com";
    r.bind = test::kHostPublicV4;
    std::string id = uuid_v4();
    ASSERT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    Status s = test::await_task(rt, activate_publication(state, id, r));
    ASSERT_TRUE(s) << s.error().joined();
    // The arguments are parameters, not captures, so the coroutine keeps its own copies. The map
    // is read under its lock, and the shared pointer keeps the entry readable after the
    // publication has left the map.
    auto entry = test::await_task(rt, [](AppState st, std::string id) -> Task<std::shared_ptr<RunningPublication>> {
      auto guard = co_await st.running_publications->lock.lock();
      co_return st.running_publications->entries.at(id);
    }(state, id));
    EXPECT_EQ(entry->status->get("firewall"), kStatusHostRuleInstalled);
    // Changed only after the install is done, so it applies to the release alone.
    answer = c.release;
    // The worker's pid may not be available as soon as activation returns. The result is ignored
    // here because the check on `caddy` below catches a timeout.
    test::eventually([&] { return test::fake_edge_pid(data->path()) > 0; });
    pid_t caddy = test::fake_edge_pid(data->path());
    ASSERT_GT(caddy, 0);  // never kill(-1)
    if (c.removed) {
      EXPECT_TRUE(test::await_task(rt, retire_publication(state, id, r)));
    } else {
      ::kill(caddy, SIGKILL);
    }
    // The final status texts and the recorded release are compared only once the monitor has
    // finished.
    ASSERT_TRUE(test::eventually([&] { return entry->monitor->done(); }));
    EXPECT_EQ(entry->status->get("host"), kStatusClosed);
    EXPECT_EQ(entry->status->get("firewall"), c.firewall_text);
    // One install, then exactly one release: by the monitor, or by the remover.
    EXPECT_EQ(recorded(), (std::vector<bool>{true, false}));
    // In the removal row the test sends no signal, so this shows that the removal ended the worker
    // too.
    EXPECT_TRUE(test::process_gone_within(caddy, 5));
  }
}

}  // namespace
}  // namespace cv
