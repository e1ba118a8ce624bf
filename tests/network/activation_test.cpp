// Activation, monitor and retirement in-process on a real store, in a namespace whose
// loopback carries the documentation addresses (198.51.100.20 is the host's public
// address, clients come from 192.0.2.7).
#include "network/activation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "network/api.h"
#include "network/status.h"
#include "store/publications.h"
#include "router/mapping.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/fake_igd.h"
#include "support/loopback_tcp.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

// Takes publications through storing, activation, background monitoring and retirement, with real
// sockets on the public side and echo servers or a fake router behind. The fixture stores a rule,
// then activates it on its own runtime, and the tests judge the result by the returned status, the
// registry of running publications, which ports are free and whether a client gets its bytes back.
// Limits and router seams are shared by the whole process, so the tests that change them set the
// defaults again at their end. The environment registered here is set up before the first test
// runs.
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

// The project is inserted with this port and project rules target it, so the echo server of a
// project test has to listen here.
constexpr uint16_t kProjectPort = 32001;
constexpr uint16_t kServicePort = 41000;

// True when a client from 192.0.2.7 gets "ping" echoed through 198.51.100.20:port.
bool relays(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Limits the wait for the echo to 3 s, so a relay that accepts but stays silent gives false
  // instead of hanging the test.
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The source port stays 0, so the system picks one and only the client's address is fixed.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, test::kAllowedClient, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, test::kHostPublicV4, &dst.sin_addr);
  // MSG_NOSIGNAL turns a connection the relay has already closed into a failed send; a SIGPIPE
  // would end the whole test program.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
            ::send(fd, "ping", 4, MSG_NOSIGNAL) == 4;
  char buf[4];
  // MSG_WAITALL because TCP may deliver the four bytes in pieces. Only their number is checked,
  // not their content.
  ok = ok && ::recv(fd, buf, 4, MSG_WAITALL) == 4;
  ::close(fd);
  return ok;
}

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    std::string owner = test::insert_user(dir.path(), "owner", true);
    project = test::insert_project_with_port(dir.path(), owner, kProjectPort);
    state.setup().data_dir = dir.path();
  }
  // Stops the runtime while the state and the directory still exist: members are destroyed in
  // reverse order, so both go before rt does.
  void TearDown() override { rt.stop(); }

  Rule rule(const char* kind, uint16_t listen) {
    Rule r;
    r.kind = kind;
    // Comparing with a std::string compares the text; two const char* would compare addresses.
    r.project = kind == std::string("project") ? project : "";
    r.target = kind == std::string("project") ? kProjectPort : kServicePort;
    r.listen = listen;
    r.external = listen;
    r.protocol = "tcp";
    r.bind = test::kHostPublicV4;
    return r;
  }
  // Storing is expected to succeed even for rules that activation then refuses, so the returned
  // status is that of activation alone.
  Status activate(const std::string& id, const Rule& r) {
    EXPECT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    return test::await_task(rt, activate_publication(state, id, r));
  }
  // The registry entry of an active publication.
  std::shared_ptr<RunningPublication> running_entry(const std::string& id) {
    // The shared pointer keeps the entry alive after the registry drops it, which lets a test read
    // the final status and monitor state of a retired publication. An id without an entry makes
    // at() throw.
    std::shared_ptr<RunningPublication> entry;
    test::await_task(rt, [](AppState s, std::string id,
                            std::shared_ptr<RunningPublication>& out) -> Task<void> {
      auto guard = co_await s.running_publications->lock.lock();
      out = s.running_publications->entries.at(id);
    }(state, id, entry));
    return entry;
  }
  size_t running() {
    // The coroutine lambda captures nothing and takes the state as a parameter, since parameters
    // are copied into the coroutine's frame while captures stay in the temporary lambda object.
    // The guard holds the registry lock until the size has been read.
    return test::await_task(rt, [](AppState s) -> Task<size_t> {
      auto guard = co_await s.running_publications->lock.lock();
      co_return s.running_publications->entries.size();
    }(state));
  }

  Runtime rt;
  test::TempDir dir;
  // Built from rt's executor, so rt has to be declared above it.
  AppState state = make_app_state(rt.executor());
  std::string project;
};

TEST_F(ActivationTest, ProjectPublicationRunsUntilItsProjectIsDeleted) {
  test::LoopbackTcp echo(kProjectPort, test::LoopbackTcp::echo);
  test::LoopbackTcp service_echo(kServicePort, test::LoopbackTcp::echo);
  std::string id = uuid_v4();
  ASSERT_TRUE(activate(id, rule("project", 40200)));
  EXPECT_TRUE(relays(40200));
  // Taken before retirement, because afterwards the registry no longer has this entry.
  std::shared_ptr<RunningPublication> entry = running_entry(id);
  EXPECT_EQ(to_compact(entry->status->snapshot()),
            R"({"external":"Unverified. Test from another internet connection.",)"
            R"("firewall":"Using existing host firewall","host":"198.51.100.20:40200",)"
            R"("router":"Forward 40200 TCP to 198.51.100.20:40200","tls":""})");

  // A second project's publication and a service publication stay.
  std::string service = uuid_v4();
  ASSERT_TRUE(activate(service, rule("service", 40201)));
  ASSERT_TRUE(test::await_task(rt, retire_project_publications(state, project)));
  // Checked at once, without polling: retirement returns only when the monitor has ended and the
  // port is released.
  EXPECT_TRUE(entry->monitor->done());
  EXPECT_EQ(entry->status->get("host"), "Closed");
  EXPECT_EQ(running(), 1u);
  EXPECT_FALSE(relays(40200));
  EXPECT_TRUE(test::public_port_free(40200, SOCK_STREAM));
  EXPECT_TRUE(relays(40201));
  auto listed = test::await_task(rt, list_publications(state)).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].first, service);
}

// Each failure leaves nothing running or held: no registry entry, the port free.
TEST_F(ActivationTest, FailuresLeaveNothingBehind) {
  // Keeps the default target answering, so each case fails through its own edit and not through a
  // silent target.
  test::LoopbackTcp echo(kServicePort, test::LoopbackTcp::echo);
  struct Case {
    const char* what;
    std::function<void(Rule&)> edit;
    const char* error;  // the outermost message; "" for the system's own text
  };
  const std::vector<Case> cases = {
      {"invalid rule", [](Rule& r) { r.listen = 80; }, kRulePortsText},
      {"bind not an address", [](Rule& r) { r.bind = "not-an-address"; }, ""},
      {"bind on an address we do not have", [](Rule& r) { r.bind = "198.51.100.99"; },
       kBindFailedText},
      {"target silent", [](Rule& r) { r.target = 40299; }, "Connection refused (os error 111)"},
      {"automatic routing", [](Rule& r) { r.automatic = true; }, ""},
      {"host firewall", [](Rule& r) { r.firewall = true; }, ""},
      {"dashboard", [](Rule& r) {
         r.kind = "dashboard";
         r.external = 443;
         r.hostname = "example.com";
       }, ""},
  };
  for (const auto& c : cases) {
    Rule r = rule("service", 40210);
    c.edit(r);
    Status s = activate(uuid_v4(), r);
    ASSERT_FALSE(s) << c.what;
    // An empty expected text skips the exact comparison; the check below still demands some
    // message.
    if (*c.error) {
      EXPECT_EQ(s.error().message(), c.error) << c.what;
    }
    EXPECT_FALSE(s.error().message().empty()) << c.what;
    EXPECT_EQ(running(), 0u) << c.what;
    EXPECT_TRUE(test::public_port_free(40210, SOCK_STREAM)) << c.what;
  }
}

// A target whose accept queue is full never answers the probe's handshake.
TEST_F(ActivationTest, TargetThatNeverAnswersGivesTheSentence) {
  // Shortens the wait for the probe, which in this test always runs to its limit.
  mutable_limits().publication_probe = std::chrono::milliseconds(500);
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kServicePort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(listener, 0);
  // With a backlog of 0 Linux queues one finished connection and drops further handshakes. Four
  // attempts therefore more than fill the queue, and the sockets must stay open until activation
  // has returned.
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, since the connects after the first would otherwise wait for an answer that
    // does not come.
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    queued.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Status s = activate(uuid_v4(), rule("service", 40230));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kTargetSilentText);
  EXPECT_EQ(running(), 0u);
  EXPECT_TRUE(test::public_port_free(40230, SOCK_STREAM));
  for (int c : queued) ::close(c);
  ::close(listener);
  mutable_limits() = Limits{};
}

// UDP has no handshake that could show a listener, so activation succeeds with the same dead
// target, 40299, that gives "Connection refused" for TCP.
TEST_F(ActivationTest, UdpServiceIsNotProbed) {
  Rule r = rule("service", 40220);
  r.protocol = "udp";
  r.target = 40299;  // nothing listens there
  ASSERT_TRUE(activate(uuid_v4(), r));
  EXPECT_EQ(running(), 1u);
  EXPECT_FALSE(test::public_port_free(40220, SOCK_DGRAM));
}

// A router whose WAN address is not public (shared address space, the private
// network of an upstream router in a double NAT, a private network): activation
// fails with the sentence and the mapping it made is removed again.
TEST_F(ActivationTest, PrivateWanAddressesAreRefusedAndTheMappingRemoved) {
  test::LoopbackTcp echo(kServicePort, test::LoopbackTcp::echo);
  struct Case {
    const char* what;
    const char* external_ip;
  };
  const std::vector<Case> cases = {{"shared address space", "100.64.0.7"},
                                   {"double NAT", "192.168.1.50"},
                                   {"private network", "10.1.2.3"}};
  for (const auto& c : cases) {
    // A new router for each case, so its list of actions starts empty.
    test::FakeIgd igd({.external_ip = c.external_ip});
    mutable_router_seams().ssdp_target = igd.ssdp_endpoint();
    Rule r = rule("service", 40240);
    r.automatic = true;
    Status s = activate(uuid_v4(), r);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), kPrivateWanText) << c.what;
    // The WAN address is asked for only after the mapping is made, so refusing it means undoing
    // work: the last two calls look the mapping up again and delete it.
    EXPECT_EQ(igd.actions(), (std::vector<std::string>{"GetGenericPortMappingEntry",
                                                       "AddPortMapping", "GetExternalIPAddress",
                                                       "GetGenericPortMappingEntry",
                                                       "DeletePortMapping"}))
        << c.what;
    EXPECT_EQ(running(), 0u) << c.what;
    EXPECT_TRUE(test::public_port_free(40240, SOCK_STREAM)) << c.what;
  }
  mutable_router_seams() = RouterSeams{};
}

// The release after a failed activation is bounded like the monitor's: a router that
// stops answering does not hold the activation (and change_lock) any longer.
TEST_F(ActivationTest, ReleaseAfterAFailedActivationIsBounded) {
  test::LoopbackTcp echo(kServicePort, test::LoopbackTcp::echo);
  // By the order of calls in the test above, the fourth request is the first of the release, so
  // activation itself is answered promptly and only the clean-up meets the 4 s stall.
  test::FakeIgd igd({.external_ip = "100.64.0.7", .stall_from = 4, .stall = 4000ms});
  mutable_router_seams().ssdp_target = igd.ssdp_endpoint();
  // Longer than the stall, so the limit for a single request cannot be what ends the wait; the 1 s
  // release limit has to.
  mutable_limits().router_request = 30s;
  mutable_limits().router_release = 1s;
  Rule r = rule("service", 40250);
  r.automatic = true;
  auto started = std::chrono::steady_clock::now();
  Status s = activate(uuid_v4(), r);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(s);
  // The slow release does not replace the reason for the failure.
  EXPECT_EQ(s.error().message(), kPrivateWanText);
  // Lies between the 1 s limit and the 4 s stall, so waiting the stall out would fail here.
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(running(), 0u);
  mutable_router_seams() = RouterSeams{};
  mutable_limits() = Limits{};
}

// A gateway whose web server answers AddPortMapping with HTTP 500 and an HTML page
// has mapped nothing: activation fails instead of showing the publication mapped, and
// a monitor pass that meets the page does not count the lease as renewed.
TEST_F(ActivationTest, GatewayErrorPageIsNeverAMapping) {
  test::LoopbackTcp echo(kServicePort, test::LoopbackTcp::echo);
  Rule r = rule("service", 40260);
  r.automatic = true;
  {
    test::FakeIgd igd({.external_ip = "11.0.0.1", .add_html_error_from = 1});
    mutable_router_seams().ssdp_target = igd.ssdp_endpoint();
    Status s = activate(uuid_v4(), r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Invalid response from gateway: not a SOAP reply");
    EXPECT_EQ(running(), 0u);
    EXPECT_TRUE(test::public_port_free(40260, SOCK_STREAM));
  }

  // The first AddPortMapping (activation's) is answered; the monitor's is the page.
  test::FakeIgd igd({.external_ip = "11.0.0.1", .add_html_error_from = 2});
  mutable_router_seams().ssdp_target = igd.ssdp_endpoint();
  std::string id = uuid_v4();
  ASSERT_TRUE(activate(id, r));
  std::shared_ptr<RunningPublication> entry = running_entry(id);
  // The monitor meets the page in the background some time after activation has succeeded, so its
  // end has to be waited for.
  ASSERT_TRUE(test::eventually([&] { return entry->monitor->done(); }));
  EXPECT_EQ(entry->status->get("router"), kStatusLeaseUnavailable);
  EXPECT_EQ(entry->status->get("host"), "Closed");
  EXPECT_FALSE(relays(40260));
  auto actions = igd.actions();
  // Guards the slice below, which would run past the end of a shorter list.
  ASSERT_GE(actions.size(), 5u);
  // Compares only the first five calls: three from activation, then the monitor's lookup and its
  // renewal, which gets the page. Whatever the closing publication sends afterwards is left open.
  EXPECT_EQ(std::vector<std::string>(actions.begin(), actions.begin() + 5),
            (std::vector<std::string>{"GetGenericPortMappingEntry", "AddPortMapping",
                                      "GetExternalIPAddress", "GetGenericPortMappingEntry",
                                      "AddPortMapping"}));
  mutable_router_seams() = RouterSeams{};
}

}  // namespace
}  // namespace cv
