// Publications with automatic routing against a real home router (miniupnpd in
// namespaces; this program and the service in the LAN at 192.168.77.2): the
// mapping as the internet sees it, the monitor's renewals, a changed WAN address (and
// the HTTPS edge following it, with a fake edge program), a router that goes away,
// the release when the publication goes, and leases granted for less than twice
// the monitor's period (the real router's PCP, a small NAT-PMP fake). The first test
// runs the real service; the others run activation and monitor in-process, so that
// they can shorten the 45 s period.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/limits.h"
#include "edge/caddy_config.h"
#include "edge/edge_options.h"
#include "host_factory.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "store/database.h"
#include "store/publications.h"
#include "router/mapping.h"
#include "support/await_task.h"
#include "support/fake_edge.h"
#include "support/loopback_tcp.h"
#include "support/router_namespace.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kRouter =
    ::testing::AddGlobalTestEnvironment(new test::RouterTestNetwork);

test::RouterNamespace& router() { return test::RouterTestNetwork::router(); }

bool router_lists(const std::string& entry) { return router().leases().find(entry) != std::string::npos; }

// Polls `check` every 100 ms for up to `limit`.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return check();
}

// Through the real service: POST /api/network with automatic routing asks the
// router, the status names the router's address, the internet reaches the service,
// and removing the rule takes the mapping off the router.
TEST(AutomaticRoutingService, MappingFollowsThePublication) {
  test::LoopbackTcp target(41300, test::LoopbackTcp::echo);
  auto svc = test::Service::start();
  ASSERT_TRUE(svc);
  std::string owner = test::insert_user(svc->data_dir(), "owner", true);
  test::Headers auth{{"authorization", "Bearer " + test::insert_session(svc->data_dir(), owner)}};
  auto created = svc->request("POST", "/api/network",
                              R"({"kind":"service","target":41300,"listen":41200,"external":41200,)"
                              R"("protocol":"tcp","automatic":true,"firewall":false})",
                              auth);
  ASSERT_EQ(created.status, 200) << created.body << svc->stderr_text();
  std::string id = parse_json_strict(created.body).value()["id"].get<std::string>();

  auto listing = parse_json_strict(svc->request("GET", "/api/network", "", auth).body).value();
  ASSERT_EQ(listing["rules"].size(), 1u);
  EXPECT_EQ(listing["rules"][0]["rule"]["bind"], test::kLanHost);
  EXPECT_EQ(listing["rules"][0]["status"]["router"], "Mapped to 11.22.33.1:41200");
  EXPECT_TRUE(router_lists("TCP:41200:192.168.77.2:41200:"));
  EXPECT_TRUE(router_lists(":Corvantis-" + id));
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41200));

  auto removed = svc->request("POST", "/api/network/" + id + "/remove", "", auth);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(router_lists("TCP:41200:"));
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41200));
}

// A NAT-PMP gateway (miniupnpd grants NAT-PMP leases the lifetime asked) on a LAN
// address that grants every mapping `granted` seconds and notes when each mapping
// request arrived. External address 11.22.33.1, the external port the one asked.
class ShortLeaseNatPmp {
 public:
  explicit ShortLeaseNatPmp(uint32_t granted) : granted_(granted) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, test::kLanHost, &sa.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShortLeaseNatPmp() {
    // The shutdown wakes the thread's recvfrom; the descriptor goes only after it.
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // When each request for a mapping (not its deletion) arrived.
  std::vector<std::chrono::steady_clock::time_point> maps() {
    std::lock_guard<std::mutex> lock(mu_);
    return maps_;
  }

 private:
  void serve() {
    uint8_t in[64];
    for (;;) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      std::vector<uint8_t> out;
      if (n == 2 && in[0] == 0 && in[1] == 0) {
        out = {0, 128, 0, 0, 0, 0, 0, 1, 11, 22, 33, 1};
      } else if (n == 12 && in[0] == 0 && in[1] == 2) {
        uint32_t asked = (uint32_t{in[8]} << 24) | (uint32_t{in[9]} << 16) | (in[10] << 8) | in[11];
        uint32_t lifetime = asked == 0 ? 0 : granted_;
        if (asked) {
          std::lock_guard<std::mutex> lock(mu_);
          maps_.push_back(std::chrono::steady_clock::now());
        }
        out = {0, 130, 0, 0, 0, 0, 0, 1, in[4], in[5], asked ? in[6] : uint8_t{0},
               asked ? in[7] : uint8_t{0}, static_cast<uint8_t>(lifetime >> 24),
               static_cast<uint8_t>(lifetime >> 16), static_cast<uint8_t>(lifetime >> 8),
               static_cast<uint8_t>(lifetime)};
      } else {
        continue;
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  uint32_t granted_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> maps_;
  std::thread thread_;
};

class AutomaticRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    state.setup().data_dir = dir.path();
    // Set before the workers start: they read the table without a lock.
    mutable_limits().publication_monitor = 1s;
    mutable_limits().router_release = 1s;
  }
  void TearDown() override {
    rt.stop();
    mutable_limits() = Limits{};
    mutable_edge_test_options() = EdgeTestOptions{};
  }
  Rule rule(uint16_t listen, uint16_t target) {
    Rule r;
    r.kind = "service";
    r.target = target;
    r.listen = listen;
    r.external = listen;
    r.protocol = "tcp";
    r.automatic = true;
    r.bind = test::kLanHost;
    return r;
  }
  std::shared_ptr<RunningPublication> activate(const std::string& id, const Rule& r) {
    EXPECT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    Status s = on_strand(activate_publication(state, id, r));
    EXPECT_TRUE(s) << s.error().joined();
    if (!s) return nullptr;
    return test::await_task(rt, [](AppState st, std::string id) -> Task<std::shared_ptr<RunningPublication>> {
      auto guard = co_await st.running_publications->lock.lock();
      co_return st.running_publications->entries.at(id);
    }(state, id));
  }
  // Runs `task` on a strand of its own, as the service runs each request: the `||`
  // waits inside activation and release must never run on both workers at once.
  Status on_strand(Task<Status> task) {
    return test::await_task(rt, [](Task<Status> t) -> Task<Status> {
      auto strand = asio::make_strand(co_await asio::this_coro::executor);
      co_return co_await asio::co_spawn(strand, std::move(t), asio::use_awaitable);
    }(std::move(task)));
  }
  void restart(test::RouterConfig config) {
    ASSERT_TRUE(router().stop());
    ASSERT_TRUE(router().start(config));
  }

  Runtime rt;
  test::TempDir dir;
  AppState state = make_app_state(rt.executor());
};

// The monitor renews on every pass and follows the router's new WAN address; when
// the router goes away the lease is reported lost and the publication closes.
TEST_F(AutomaticRoutingTest, MonitorFollowsTheRouter) {
  test::LoopbackTcp target(41310, test::LoopbackTcp::echo);
  auto entry = activate(uuid_v4(), rule(41210, 41310));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status->get("router"), "Mapped to 11.22.33.1:41210");
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41210));

  ASSERT_TRUE(router().set_wan_address("11.22.33.1/24", "11.22.33.9/24"));
  EXPECT_TRUE(eventually([&] { return entry->status->get("router") == "Mapped to 11.22.33.9:41210"; },
                         5s))
      << entry->status->get("router");
  ASSERT_TRUE(router().set_wan_address("11.22.33.9/24", "11.22.33.1/24"));
  EXPECT_TRUE(eventually([&] { return entry->status->get("router") == "Mapped to 11.22.33.1:41210"; },
                         5s));
  // Several renewals later the mapping is still the one the internet reaches.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41210));

  // A renewal against the stopped router waits out its limit before the lease counts
  // as lost.
  ASSERT_TRUE(router().stop());
  EXPECT_TRUE(eventually([&] { return entry->status->get("host") == kStatusClosed; },
                         limits().router_refresh + limits().router_release + 5s));
  EXPECT_EQ(entry->status->get("router"), kStatusLeaseUnavailable);
  ASSERT_TRUE(router().start());
}

// A dashboard publication without a hostname serves the router's public address:
// when the WAN address changes, the monitor stops the edge and starts it again with
// its configuration written for the new address, and the probe then names that
// address. With a hostname the edge is left running; only the mapping changes.
TEST_F(AutomaticRoutingTest, DashboardEdgeFollowsTheWanAddress) {
  restart({.low_ports = true});  // the dashboard maps external 443
  // Puts the router back as the other tests expect it, however this test ends.
  struct RouterBack {
    bool moved = false;
    ~RouterBack() {
      if (moved) (void)router().set_wan_address("11.22.33.9/24", "11.22.33.1/24");
      (void)router().stop();
      (void)router().start();
    }
  } back;
  mutable_limits().edge_start_check = 1000ms;  // the fake (Python) must be up to be seen alive
  mutable_edge_test_options().worker_program = CORVANTIS_BIN;
  test::TempDir certs;
  test::make_test_certificates(certs.path(), {"example.com", "11.22.33.9"});
  mutable_edge_test_options().probe_roots = certs.file("ca.pem");

  struct Case {
    const char* hostname;
    const char* host_before;  // the edge's host, in caddy.json
    const char* host_after;
    const char* tls_before;  // the certificate names example.com and 11.22.33.9 only
    const char* tls_after;
  };
  const std::vector<Case> cases = {
      {"", "11.22.33.1", "11.22.33.9", kStatusAwaitingCertificate, "Trusted HTTPS on 11.22.33.9"},
      {"example.com", "example.com", "example.com", "Trusted HTTPS on example.com",
       "Trusted HTTPS on example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("hostname '") + c.hostname + "'");
    test::TempDir data;
    ASSERT_TRUE(init_database(data.path()));
    ServiceContext& ctx = state.setup();
    ctx.data_dir = data.path();
    ctx.edge_key = std::string(64, 'e');
    ctx.port = 18741;
    ctx.platform = make_platform(HostKind::kLinux);
    ::mkdir(data.file("tls").c_str(), 0700);
    test::install_fake_edge(data.file("tls/caddy"));  // the runtime present: nothing fetched
    test::fake_edge_serves_tls(data.path(), certs.file("leaf.pem"), certs.file("leaf.key"));
    auto config = [&](const std::string& host) {
      EdgeConfigInput in{host, 18741, data.path(), {}, ctx.edge_key,
                         ctx.platform->releases().acme_directory};
      return caddy_config_text(in).value();
    };

    Rule r = rule(40443, kEdgeInternalPort);
    r.kind = "dashboard";
    r.external = 443;
    r.hostname = c.hostname;
    std::string id = uuid_v4();
    auto entry = activate(id, r);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->status->get("router"), "Mapped to 11.22.33.1:443");
    EXPECT_TRUE(router_lists("TCP:443:192.168.77.2:40443:"));
    EXPECT_EQ(test::read_file(data.file("tls/caddy.json")), config(c.host_before));
    ASSERT_TRUE(eventually([&] { return test::fake_edge_pid(data.path()) > 0; }, 5s));
    pid_t first = test::fake_edge_pid(data.path());
    EXPECT_TRUE(eventually([&] { return entry->status->get("tls") == c.tls_before; }, 5s))
        << entry->status->get("tls");

    ASSERT_TRUE(router().set_wan_address("11.22.33.1/24", "11.22.33.9/24"));
    back.moved = true;
    EXPECT_TRUE(eventually([&] { return entry->status->get("router") == "Mapped to 11.22.33.9:443"; },
                           5s))
        << entry->status->get("router");
    EXPECT_TRUE(eventually([&] { return entry->status->get("tls") == c.tls_after; }, 8s))
        << entry->status->get("tls");
    bool restarted = *c.hostname == '\0';
    if (!restarted) std::this_thread::sleep_for(2500ms);  // several passes with the new address
    EXPECT_EQ(test::read_file(data.file("tls/caddy.json")), config(c.host_after));
    EXPECT_EQ(test::fake_edge_lines(data.path(), "start ").size(), restarted ? 2u : 1u);
    pid_t now = test::fake_edge_pid(data.path());
    ASSERT_GT(now, 0);
    EXPECT_EQ(now != first, restarted);
    EXPECT_EQ(test::process_gone_within(first, restarted ? 5 : 0), restarted);
    EXPECT_FALSE(test::process_gone_within(now, 0));
    EXPECT_NE(entry->status->get("host"), kStatusClosed);

    ASSERT_TRUE(router().set_wan_address("11.22.33.9/24", "11.22.33.1/24"));
    back.moved = false;
    ASSERT_TRUE(on_strand(retire_publication(state, id, r)));
    EXPECT_EQ(entry->status->get("host"), kStatusClosed);
    EXPECT_TRUE(test::process_gone_within(now, 5));
    EXPECT_FALSE(router_lists("TCP:443:"));
  }
}

// With UPnP off the lease comes from PCP: the monitor renews it on its shortened
// period, and removing the publication gives it back.
TEST_F(AutomaticRoutingTest, PcpLeaseIsRenewedAndReleased) {
  restart({.upnp = false});
  test::LoopbackTcp target(41320, test::LoopbackTcp::echo);
  std::string id = uuid_v4();
  Rule r = rule(41220, 41320);
  auto entry = activate(id, r);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status->get("router"), "Mapped to 11.22.33.1:41220");
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(entry->status->get("host"), test::kLanHost + std::string(":41220"));
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41220));
  ASSERT_TRUE(on_strand(retire_publication(state, id, r)));
  EXPECT_EQ(entry->status->get("host"), kStatusClosed);
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41220));
  restart({});
}

// A router that grants a PCP lease shorter than twice the monitor's period (here
// 4 s against 60 s): the monitor renews it between passes, so the internet keeps
// reaching the publication instead of losing it 4 s after each pass.
TEST_F(AutomaticRoutingTest, ShortPcpLeaseIsRenewedBetweenPasses) {
  restart({.upnp = false, .min_lifetime = 1, .max_lifetime = 4});
  mutable_limits().publication_monitor = 60s;
  test::LoopbackTcp target(41330, test::LoopbackTcp::echo);
  std::string id = uuid_v4();
  Rule r = rule(41230, 41330);
  auto entry = activate(id, r);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status->get("router"), "Mapped to 11.22.33.1:41230");
  // Three lifetimes, looked at every second. miniupnpd replaces its forwarding rules
  // at each renewal, and a connection that starts in that instant fails (on a loaded
  // machine the instant stretches): a renewal in progress is over within half a
  // second, while a lapsed mapping stays unreachable until the next renewal.
  for (int second = 0; second < 12; ++second) {
    bool reached = false;
    for (int attempt = 0; attempt < 5 && !reached; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(100ms);
      reached = router().reaches_from_internet(test::kRouterWan, 41230);
    }
    EXPECT_TRUE(reached) << "second " << second;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_EQ(entry->status->get("router"), "Mapped to 11.22.33.1:41230");
  EXPECT_NE(entry->status->get("host"), kStatusClosed);
  ASSERT_TRUE(on_strand(retire_publication(state, id, r)));
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41230));
  restart({});
}

// NAT-PMP the same way, timed at the gateway: each renewal arrives before half the
// granted lifetime has passed since the previous request. A gateway that grants no
// lifetime at all is asked again once a second, not in a tight loop; one that
// grants more than twice the period is left to the regular passes.
TEST_F(AutomaticRoutingTest, NatPmpLeaseIsRenewedBeforeHalfItsLifetime) {
  restart({.upnp = false});  // no UPnP gateway: discovery gives up, NAT-PMP is asked
  mutable_limits().publication_monitor = 60s;
  test::LoopbackTcp target(41340, test::LoopbackTcp::echo);
  struct Case {
    uint32_t granted;
    size_t fewest, most;  // mapping requests within the first 8.5 s
    std::chrono::milliseconds shortest, longest;  // between two of them
  };
  const std::vector<Case> cases = {
      {4, 5, 6, 1500ms, 1999ms},
      {0, 8, 10, 950ms, 1300ms},
      {200, 2, 2, 0ms, 1000ms},  // activation's request and the first pass's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("granted " + std::to_string(c.granted) + " s");
    ShortLeaseNatPmp gateway(c.granted);
    mutable_router_seams().pcp_gateway = boost::asio::ip::make_address_v4(test::kLanHost);
    mutable_router_seams().pcp_port = gateway.port();
    mutable_router_seams().natpmp_only = true;
    std::string id = uuid_v4();
    Rule r = rule(41240, 41340);
    auto entry = activate(id, r);
    ASSERT_TRUE(entry);
    std::this_thread::sleep_for(8500ms);
    auto maps = gateway.maps();
    EXPECT_NE(entry->status->get("host"), kStatusClosed);
    ASSERT_TRUE(on_strand(retire_publication(state, id, r)));
    mutable_router_seams() = RouterSeams{};
    EXPECT_GE(maps.size(), c.fewest);
    EXPECT_LE(maps.size(), c.most);
    for (size_t i = 1; i < maps.size(); ++i) {
      auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(maps[i] - maps[i - 1]);
      EXPECT_LE(gap, c.longest) << "request " << i;
      if (i > 1) {
        EXPECT_GE(gap, c.shortest) << "request " << i;
      }
    }
  }
  restart({});
}

}  // namespace
}  // namespace cv
