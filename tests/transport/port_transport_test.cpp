// The port transport against the real bridge program: the service's listeners in a
// private "host" namespace, the bridge and the guest's echo servers in a "guest"
// namespace, joined on 127.0.0.1:18745 (see support/bridge_network.h).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <future>
#include <set>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_state.h"
#include "common/agent_contract.h"
#include "common/crypto.h"
#include "common/descriptor_budget.h"
#include "common/limits.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/await_task.h"
#include "tests/support/bridge_network.h"
#include "support/sanitized.h"
#include "support/service_fixture.h"
#include "transport/bridge_protocol.h"
#include "transport/port_transport.h"
#include "transport/transport_tasks.h"

namespace cv {
namespace {

using test::GuestServer;
using Kind = test::GuestServer::Kind;

class PrivateHostNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(test::enter_private_host_network(), "");
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
};
[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new PrivateHostNetwork);

const std::string kAgentKey = "5f0c3b8e9a1d2c4b6e8f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f";

class PortTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ns_.ok());
    bridge_ = std::make_unique<test::BridgeProcess>(
        ns_, test::BridgeProcess::Options{bridge_key(kAgentKey), true, ""});
    ASSERT_TRUE(bridge_->wait_ready(ns_)) << "the bridge program did not start";
    forwarder_ = std::make_unique<test::NamespaceForwarder>(ns_, 18745, 18745);
    ASSERT_TRUE(forwarder_->ok());
    state_.setup().data_dir = dir_.path();
    state_.setup().agent_key = kAgentKey;
    ASSERT_TRUE(init_database(dir_.path()));
    exec("INSERT INTO users(id,name,hash,role) VALUES('u1','owner','x','owner')");
  }
  void TearDown() override {
    // Stop every listener while the runtime still runs.
    auto drop = [](AppState s) -> Task<int> {
      auto held = co_await s.port_transports->lock.lock();
      s.port_transports->entries.clear();
      co_return 0;
    };
    test::await_task(rt_, drop(state_));
    // Only once the workers are gone: they read the table without a lock.
    rt_.stop();
    mutable_limits() = Limits{};
  }

  void exec(const std::string& sql) {
    auto db = open_database(dir_.path());
    ASSERT_TRUE(db);
    auto st = db->exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  void add_project(const std::string& id, const std::vector<std::pair<int, std::string>>& ports) {
    exec("INSERT INTO projects(id,user,name,preset,spec,root,memory,storage,status) VALUES('" +
         id + "','u1','p','static-site',x'00','/srv',64,1,'running')");
    int internal = 80;
    for (const auto& [port, proto] : ports)
      exec("INSERT INTO ports(port,project,internal,proto,http) VALUES(" + std::to_string(port) +
           ",'" + id + "'," + std::to_string(internal++) + ",'" + proto + "',0)");
  }
  void set_mode(const std::string& mode) {
    auto db = open_database(dir_.path());
    ASSERT_TRUE(db);
    ASSERT_TRUE(put_setting(*db, "portTransport", mode));
  }
  Status sync() { return test::await_task(rt_, sync_port_transport(state_)); }
  std::set<uint16_t> registered() {
    auto read = [](AppState s) -> Task<std::set<uint16_t>> {
      auto held = co_await s.port_transports->lock.lock();
      std::set<uint16_t> out;
      for (const auto& [port, _] : s.port_transports->entries) out.insert(port);
      co_return out;
    };
    return test::await_task(rt_, read(state_));
  }
  std::unique_ptr<GuestServer> serve(Kind kind, uint16_t port) {
    auto server = std::make_unique<GuestServer>(ns_, kind, port);
    EXPECT_TRUE(server->ok());
    return server;
  }
  // One echo round trip through a fresh TCP connection.
  bool tcp_round_trip(uint16_t port) {
    int fd = test::connect_loopback(port, 5000);
    if (fd < 0) return false;
    bool ok = test::send_all(fd, "ping");
    ::shutdown(fd, SHUT_WR);
    bool eof = false;
    ok = ok && test::read_to_end(fd, &eof) == "ping" && eof;
    ::close(fd);
    return ok;
  }

  test::TempDir dir_;
  test::GuestNamespace ns_;
  std::unique_ptr<test::BridgeProcess> bridge_;
  std::unique_ptr<test::NamespaceForwarder> forwarder_;
  Runtime rt_{2, 4};
  AppState state_ = make_app_state(rt_.executor());
};

std::string pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

TEST_F(PortTransportTest, CarriesStreamsBothWaysWithHalfClose) {
  auto echo = serve(Kind::kTcpEcho, 32000);
  auto greeter = serve(Kind::kTcpGreetSink, 32001);
  add_project("a", {{32000, "tcp"}, {32001, "tcp"}});
  set_mode("all");
  ASSERT_TRUE(sync());

  // The client closes its side first; the guest's answer still arrives in full.
  const std::string data = pattern(4 << 20);
  int fd = test::connect_loopback(32000);
  ASSERT_GE(fd, 0);
  std::thread writer([&] {
    EXPECT_TRUE(test::send_all(fd, data));
    ::shutdown(fd, SHUT_WR);
  });
  bool eof = false;
  std::string back = test::read_to_end(fd, &eof);
  writer.join();
  EXPECT_TRUE(eof);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  ::close(fd);

  // The guest closes its side first; the client sees end of stream and can still send.
  fd = test::connect_loopback(32001);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_to_end(fd, &eof), "greeting");
  EXPECT_TRUE(eof);
  const std::string after = pattern(300'000);
  EXPECT_TRUE(test::send_all(fd, after));
  ::shutdown(fd, SHUT_WR);
  for (int i = 0; i < 100 && greeter->received() < after.size(); ++i) ::usleep(50'000);
  EXPECT_EQ(greeter->received(), after.size());
  ::close(fd);

  // A client that resets mid-stream costs only its own connection.
  int other = test::connect_loopback(32000);
  ASSERT_GE(other, 0);
  int rude = test::connect_loopback(32000);
  ASSERT_GE(rude, 0);
  ASSERT_TRUE(test::send_all(rude, pattern(100'000)));
  linger lg{1, 0};
  ::setsockopt(rude, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(rude);
  EXPECT_TRUE(test::send_all(other, "still here"));
  ::shutdown(other, SHUT_WR);
  EXPECT_EQ(test::read_to_end(other, &eof), "still here");
  EXPECT_TRUE(eof);
  ::close(other);
}

TEST_F(PortTransportTest, CarriesDatagramsPerClientIncludingEmptyOnes) {
  auto echo = serve(Kind::kUdpEcho, 32002);
  add_project("a", {{32002, "udp"}});
  set_mode("udp");
  ASSERT_TRUE(sync());

  int a = test::udp_client();
  int b = test::udp_client();
  // An empty datagram reaches the guest as an empty datagram (the echo prefixes the
  // sender port it saw), and an empty one from the guest arrives as such.
  ASSERT_TRUE(test::udp_send_to(a, 32002, ""));
  auto [got_a, reply_a] = test::udp_recv(a);
  ASSERT_TRUE(got_a);
  ASSERT_EQ(reply_a.back(), ':');
  const std::string flow_a = reply_a;
  ASSERT_TRUE(test::udp_send_to(a, 32002, "send-empty"));
  auto [got_empty, empty] = test::udp_recv(a);
  EXPECT_TRUE(got_empty);
  EXPECT_EQ(empty, "");

  // A second client gets its own flow, and each sees only its own replies. The two
  // interleave one datagram each at a time: a burst into a flow still connecting to
  // the bridge may lose what exceeds its 8 waiting datagrams, as it should.
  std::string flow_b;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(test::udp_send_to(a, 32002, "a" + std::to_string(i)));
    ASSERT_TRUE(test::udp_send_to(b, 32002, "b" + std::to_string(i)));
    auto [ok_a, ra] = test::udp_recv(a);
    ASSERT_TRUE(ok_a);
    EXPECT_EQ(ra, flow_a + "a" + std::to_string(i));
    auto [ok_b, rb] = test::udp_recv(b);
    ASSERT_TRUE(ok_b);
    std::string prefix = rb.substr(0, rb.find(':') + 1);
    if (flow_b.empty()) flow_b = prefix;
    EXPECT_EQ(rb, flow_b + "b" + std::to_string(i));
  }
  EXPECT_NE(flow_a, flow_b);
  ::close(a);
  ::close(b);
}

TEST_F(PortTransportTest, Carries256ConnectionsInLittleMemoryAndClosesThe257th) {
  auto echo = serve(Kind::kTcpEcho, 32003);
  add_project("a", {{32003, "tcp"}});
  set_mode("all");
  ASSERT_TRUE(sync());

  // Each carried connection holds a copy buffer per direction; 256 of them (the
  // guest stand-ins' threads included) must stay far below the 128 MiB that two
  // filled 256 KiB buffers per connection would take.
  EXPECT_EQ(kTransportCopyBuffer, 64u * 1024);
  const uint64_t before = test::resident_bytes();
  ASSERT_GT(before, 0u);
  std::vector<int> open;
  for (int i = 0; i < 256; ++i) {
    int fd = test::connect_loopback(32003);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(test::send_all(fd, "x"));
    char c = 0;
    ASSERT_EQ(::read(fd, &c, 1), 1) << "connection " << i;
    open.push_back(fd);
  }
  const uint64_t grown = test::resident_bytes() - before;
  if (!test::kSanitized) {
    EXPECT_LT(grown, 32ull << 20) << "256 connections took " << (grown >> 20) << " MiB";
  }
  int extra = test::connect_loopback(32003);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(test::closed_within(extra, 2000));
  ::close(extra);

  // Once one ends, a new connection is carried again.
  ::close(open.back());
  open.pop_back();
  bool carried = false;
  for (int i = 0; i < 40 && !carried; ++i) {
    carried = tcp_round_trip(32003);
    if (!carried) ::usleep(50'000);
  }
  EXPECT_TRUE(carried);
  for (int fd : open) ::close(fd);
}

TEST_F(PortTransportTest, UdpFlowEndsAfterIdleLimit) {
  mutable_limits().transport_idle = std::chrono::milliseconds(800);
  auto echo = serve(Kind::kUdpEcho, 32004);
  add_project("a", {{32004, "udp"}});
  set_mode("udp");
  ASSERT_TRUE(sync());
  int a = test::udp_client();
  ASSERT_TRUE(test::udp_send_to(a, 32004, "1"));
  auto [ok1, r1] = test::udp_recv(a);
  ASSERT_TRUE(ok1);
  // Within the limit the flow (and so the guest-side socket) is the same one...
  ::usleep(300'000);
  ASSERT_TRUE(test::udp_send_to(a, 32004, "1"));
  auto [ok2, r2] = test::udp_recv(a);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(r2, r1);
  // ...past it, the next datagram starts a new flow.
  ::usleep(1'500'000);
  ASSERT_TRUE(test::udp_send_to(a, 32004, "1"));
  auto [ok3, r3] = test::udp_recv(a);
  ASSERT_TRUE(ok3);
  EXPECT_NE(r3, r1);
  ::close(a);
}

TEST_F(PortTransportTest, UdpFlowEndsAfterTheReal50Seconds) {
  ASSERT_EQ(limits().transport_idle, std::chrono::milliseconds(50'000));
  auto echo = serve(Kind::kUdpEcho, 32005);
  add_project("a", {{32005, "udp"}});
  set_mode("udp");
  ASSERT_TRUE(sync());
  int quiet = test::udp_client(5000);
  int busy = test::udp_client(5000);
  ASSERT_TRUE(test::udp_send_to(quiet, 32005, "q"));
  ASSERT_TRUE(test::udp_send_to(busy, 32005, "b"));
  auto [okq, q1] = test::udp_recv(quiet);
  auto [okb, b1] = test::udp_recv(busy);
  ASSERT_TRUE(okq && okb);
  std::this_thread::sleep_for(std::chrono::seconds(46));
  // 46 s after its last datagram the flow still stands...
  ASSERT_TRUE(test::udp_send_to(busy, 32005, "b"));
  auto [okb2, b2] = test::udp_recv(busy);
  ASSERT_TRUE(okb2);
  EXPECT_EQ(b2, b1);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // ...52 s after it, it has ended: the answer comes through a new flow.
  ASSERT_TRUE(test::udp_send_to(quiet, 32005, "q"));
  auto [okq2, q2] = test::udp_recv(quiet);
  ASSERT_TRUE(okq2);
  EXPECT_NE(q2, q1);
  ::close(quiet);
  ::close(busy);
}

TEST_F(PortTransportTest, FollowsModeChangesAndProjectDeletion) {
  auto echo = serve(Kind::kTcpEcho, 32010);
  auto udp_echo = serve(Kind::kUdpEcho, 32011);
  add_project("a", {{32010, "tcp"}, {32011, "udp"}});

  set_mode("udp");
  ASSERT_TRUE(sync());
  EXPECT_EQ(registered(), (std::set<uint16_t>{32011}));
  EXPECT_LT(test::connect_loopback(32010, 1000), 0);
  int client = test::udp_client();
  ASSERT_TRUE(test::udp_send_to(client, 32011, "x"));
  auto [ok1, r1] = test::udp_recv(client);
  ASSERT_TRUE(ok1);

  // "all" adds the TCP listener and leaves the UDP one (and its flow) running.
  set_mode("all");
  ASSERT_TRUE(sync());
  EXPECT_EQ(registered(), (std::set<uint16_t>{32010, 32011}));
  EXPECT_TRUE(tcp_round_trip(32010));
  ASSERT_TRUE(test::udp_send_to(client, 32011, "x"));
  auto [ok2, r2] = test::udp_recv(client);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(r2, r1);

  // "none" leaves running listeners alone.
  set_mode("none");
  ASSERT_TRUE(sync());
  EXPECT_EQ(registered(), (std::set<uint16_t>{32010, 32011}));
  EXPECT_TRUE(tcp_round_trip(32010));

  // Deleting the last project in mode "all" closes every listener and connection.
  set_mode("all");
  int held = test::connect_loopback(32010);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(test::send_all(held, "y"));
  char c = 0;
  ASSERT_EQ(::read(held, &c, 1), 1);
  exec("DELETE FROM projects WHERE id='a'");
  ASSERT_TRUE(sync());
  EXPECT_TRUE(registered().empty());
  EXPECT_TRUE(test::closed_within(held, 3000));
  ::close(held);
  int refused = -1;
  for (int i = 0; i < 20 && (refused = test::connect_loopback(32010, 500)) >= 0; ++i) {
    ::close(refused);
    ::usleep(50'000);
  }
  EXPECT_LT(refused, 0);
  ::close(client);
}

TEST_F(PortTransportTest, BindFailureStopsAtTheFailingPort) {
  auto echo = serve(Kind::kTcpEcho, 32020);
  add_project("a", {{32020, "tcp"}, {32021, "tcp"}, {32022, "tcp"}});
  set_mode("all");
  // Another program holds the second port on the host's loopback.
  int squatter = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(32021);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(squatter, 1), 0);

  Status st = sync();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("Address already in use", 0), 0u) << st.error().message();
  EXPECT_EQ(registered(), (std::set<uint16_t>{32020}));
  EXPECT_TRUE(tcp_round_trip(32020));
  EXPECT_LT(test::connect_loopback(32022, 1000), 0);

  // Once the port is free again, the next synchronisation opens the rest.
  ::close(squatter);
  ASSERT_TRUE(sync());
  EXPECT_EQ(registered(), (std::set<uint16_t>{32020, 32021, 32022}));
}

TEST_F(PortTransportTest, BridgeRestartEndsOnlyTheFlowsItCarried) {
  auto echo = serve(Kind::kTcpEcho, 32030);
  auto udp_echo = serve(Kind::kUdpEcho, 32031);
  add_project("a", {{32030, "tcp"}, {32031, "udp"}});
  set_mode("all");
  ASSERT_TRUE(sync());
  int held = test::connect_loopback(32030);
  ASSERT_GE(held, 0);
  ASSERT_TRUE(test::send_all(held, "y"));
  char c = 0;
  ASSERT_EQ(::read(held, &c, 1), 1);
  int client = test::udp_client(3000);
  ASSERT_TRUE(test::udp_send_to(client, 32031, "x"));
  auto [ok1, r1] = test::udp_recv(client);
  ASSERT_TRUE(ok1);

  // The bridge goes away (its supervisor restarts it): the connections it carried
  // end, the listeners stay, and new flows reach the new bridge.
  bridge_.reset();
  EXPECT_TRUE(test::closed_within(held, 3000));
  ::close(held);
  bridge_ = std::make_unique<test::BridgeProcess>(
      ns_, test::BridgeProcess::Options{bridge_key(kAgentKey), true, ""});
  ASSERT_TRUE(bridge_->wait_ready(ns_));
  EXPECT_EQ(registered(), (std::set<uint16_t>{32030, 32031}));
  EXPECT_TRUE(tcp_round_trip(32030));
  bool answered = false;
  std::string r2;
  for (int i = 0; i < 10 && !answered; ++i) {
    ASSERT_TRUE(test::udp_send_to(client, 32031, "x"));
    std::tie(answered, r2) = test::udp_recv(client);
  }
  EXPECT_TRUE(answered);
  EXPECT_NE(r2, r1);
  ::close(client);
}

TEST_F(PortTransportTest, StoreErrorsAreReturned) {
  set_mode("all");
  exec("DROP TABLE ports");
  Status st = sync();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("no such table"), std::string::npos)
      << st.error().message();
}

// Carried connections and datagram flows draw on the process's descriptor budget:
// with its shared part spent, a new connection is closed at once and a new sender's
// datagrams are dropped, while the dashboard can still take its own; once
// descriptors come back, both are carried again.
TEST_F(PortTransportTest, RefusesWhenTheSharedDescriptorsAreSpent) {
  auto tcp = serve(Kind::kTcpEcho, 32040);
  auto udp = serve(Kind::kUdpEcho, 32041);
  add_project("a", {{32040, "tcp"}, {32041, "udp"}});
  set_mode("all");
  ASSERT_TRUE(sync());

  configure_descriptor_budget(4096);
  DescriptorBudget& budget = descriptor_budget();
  size_t spent = 0;
  while (budget.take_shared(1)) ++spent;
  ASSERT_GT(spent, 0u);
  int fd = test::connect_loopback(32040);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(test::closed_within(fd, 2000));
  ::close(fd);
  int peer = test::udp_client(500);
  ASSERT_TRUE(test::udp_send_to(peer, 32041, "u"));
  EXPECT_FALSE(test::udp_recv(peer).first);
  EXPECT_TRUE(budget.take_dashboard(1));
  budget.give_back(1);

  budget.give_back(spent);
  EXPECT_TRUE(tcp_round_trip(32040));
  ASSERT_TRUE(test::udp_send_to(peer, 32041, "u"));
  auto [got, reply] = test::udp_recv(peer);
  EXPECT_TRUE(got);
  EXPECT_EQ(reply.substr(reply.find(':') + 1), "u");
  ::close(peer);
}

TEST(BridgeKey, MatchesTheBridgeProgramAndTheInstallScript) {
  EXPECT_EQ(bridge_key(kAgentKey), sha256_hex(kAgentKey + std::string(kBridgeKeySuffix)));
  std::ifstream bridge(std::string(CORVANTIS_SOURCE_DIR) + "/agent/udp_bridge.py");
  std::string text((std::istreambuf_iterator<char>(bridge)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("BRIDGE_KEY_SUFFIX = \"" + std::string(kBridgeKeySuffix) + "\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("BRIDGE_PORT = " + std::to_string(kBridgePort) + "\n"), std::string::npos);
  // The bridge ends an idle datagram direction on its own clock, which must be the
  // table's (in seconds, as the program writes it).
  const auto idle = Limits{}.bridge_udp_idle.count();
  ASSERT_EQ(idle % 100, 0);
  const std::string seconds = std::to_string(idle / 1000) + "." + std::to_string(idle % 1000 / 100);
  EXPECT_NE(text.find("UDP_IDLE_TIMEOUT = " + seconds + "\n"), std::string::npos) << seconds;
  std::ifstream script(std::string(CORVANTIS_SOURCE_DIR) + "/install/install.sh");
  std::string sh((std::istreambuf_iterator<char>(script)), std::istreambuf_iterator<char>());
  EXPECT_NE(sh.find("readonly BRIDGE_KEY_SUFFIX='" + std::string(kBridgeKeySuffix) + "'\n"),
            std::string::npos);
}

}  // namespace
}  // namespace cv
