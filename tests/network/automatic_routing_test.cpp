// Publications with automatic routing against a real home router (miniupnpd in
// namespaces; this program and the service in the LAN at 192.168.77.2): the
// mapping as the internet sees it, the monitor's renewals, a changed WAN address, a
// router that goes away, and the release when the publication goes. The first test
// runs the real service; the others run activation and monitor in-process, so that
// they can shorten the 45 s period.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/crypto.h"
#include "common/json.h"
#include "common/limits.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "store/database.h"
#include "store/publications.h"
#include "support/await_task.h"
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

class AutomaticRoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    state.setup().data_dir = dir.path();
    mutable_limits().publication_monitor = 1s;
  }
  void TearDown() override {
    mutable_limits() = Limits{};
    rt.stop();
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
    Status s = test::await_task(rt, activate_publication(state, id, r));
    EXPECT_TRUE(s) << s.error().joined();
    if (!s) return nullptr;
    return test::await_task(rt, [](AppState st, std::string id) -> Task<std::shared_ptr<RunningPublication>> {
      auto guard = co_await st.running_publications->lock.lock();
      co_return st.running_publications->entries.at(id);
    }(state, id));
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

  mutable_limits().router_refresh = 2s;
  mutable_limits().router_release = 1s;
  ASSERT_TRUE(router().stop());
  EXPECT_TRUE(eventually([&] { return entry->status->get("host") == kStatusClosed; }, 10s));
  EXPECT_EQ(entry->status->get("router"), kStatusLeaseUnavailable);
  ASSERT_TRUE(router().start());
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
  ASSERT_TRUE(test::await_task(rt, retire_publication(state, id, r)));
  EXPECT_EQ(entry->status->get("host"), kStatusClosed);
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41220));
  restart({});
}

}  // namespace
}  // namespace cv
