// Router mapping against a real home router: miniupnpd in namespaces, this test in
// the LAN (192.168.77.2), an internet host at 11.22.33.2 reaching the router's WAN
// address 11.22.33.1.
#include "router/mapping.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/limits.h"
#include "support/await_task.h"
#include "support/router_namespace.h"

namespace cv {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kRouter =
    ::testing::AddGlobalTestEnvironment(new test::RouterTestNetwork);

test::RouterNamespace& router() { return test::RouterTestNetwork::router(); }

// Whether the router's lease file lists (protocol, external) towards address:port.
bool router_lists(const std::string& protocol, uint16_t external, const std::string& address,
                  uint16_t port) {
  std::string line = protocol + ":" + std::to_string(external) + ":" + address + ":" +
                     std::to_string(port) + ":";
  return router().leases().find(line) != std::string::npos;
}

class RouterMappingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rt.stop();
    mutable_limits() = Limits{};
    mutable_router_seams() = RouterSeams{};
  }
  RouterMappingRequest request(const char* address, uint16_t port, const char* protocol,
                               uint16_t external = 0) {
    RouterMappingRequest r;
    r.local = {ip::make_address(address), port};
    r.external = external ? external : port;
    r.protocol = protocol;
    r.description = "Corvantis-0b6a8b4e-4f5e-4d3a-9c1b-" + std::to_string(port);
    return r;
  }
  Result<std::shared_ptr<RouterMapping>> acquire(RouterMappingRequest r) {
    return test::await_task(rt, acquire_router_mapping(std::move(r)));
  }
  Result<RouterEndpoint> refresh(std::shared_ptr<RouterMapping> m) {
    return test::await_task(rt, refresh_router_mapping(std::move(m)));
  }
  Result<RouterEndpoint> address(std::shared_ptr<RouterMapping> m) {
    return test::await_task(rt, mapping_public_address(std::move(m)));
  }
  Status release(std::shared_ptr<RouterMapping> m) {
    return test::await_task(rt, release_router_mapping(std::move(m)));
  }

  // The router again, empty, with `config`.
  void restart(test::RouterConfig config) {
    Status s = router().stop();
    ASSERT_TRUE(s) << s.error().joined();
    s = router().start(config);
    ASSERT_TRUE(s) << s.error().joined();
  }

  Runtime rt;
};

// Keeps the router as the other tests expect it: UPnP and PCP/NAT-PMP on.
class RouterPcpTest : public RouterMappingTest {
 protected:
  void SetUp() override { restart({.upnp = false}); }
  void TearDown() override {
    RouterMappingTest::TearDown();
    restart({});
  }
};

// An IPv4 port mapping for each protocol: made, renewed, at the router's WAN
// address, and gone from the router after release.
TEST_F(RouterMappingTest, PortMappingLivesAndGoes) {
  struct Case {
    const char* protocol;
    const char* upper;
    uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"tcp", "TCP", 41001}, {"udp", "UDP", 41002}}) {
    test::EchoListener echo(test::kLanHost, c.port);
    auto mapping = acquire(request(test::kLanHost, c.port, c.protocol));
    ASSERT_TRUE(mapping) << c.protocol << ": " << mapping.error().joined() << router().log();
    EXPECT_TRUE(std::holds_alternative<UpnpPort>((*mapping)->held)) << c.protocol;
    EXPECT_TRUE(router_lists(c.upper, c.port, test::kLanHost, c.port)) << router().leases();
    auto public_address = address(*mapping);
    ASSERT_TRUE(public_address) << public_address.error().joined();
    EXPECT_EQ(public_address->address.to_string(), test::kRouterWan);
    EXPECT_EQ(public_address->port, c.port);
    if (std::string(c.protocol) == "tcp") {
      EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, c.port));
    }
    auto renewed = refresh(*mapping);
    ASSERT_TRUE(renewed) << renewed.error().joined();
    EXPECT_EQ(renewed->port, c.port);
    ASSERT_TRUE(release(*mapping));
    EXPECT_FALSE(router_lists(c.upper, c.port, test::kLanHost, c.port)) << router().leases();
    // Released twice: nothing is left, and that is success.
    EXPECT_TRUE(release(*mapping));
  }
}

// A mapping made by the second LAN host, straight through SOAP from its address.
Status add_mapping_from_second_host(uint16_t external) {
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:2\">"
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::to_string(external) +
      "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + std::to_string(external) +
      "</NewInternalPort><NewInternalClient>192.168.77.3</NewInternalClient><NewEnabled>1</NewEnabled>"
      "<NewPortMappingDescription>other device</NewPortMappingDescription>"
      "<NewLeaseDuration>600</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>";
  auto r = router().run_in(
      "lan", "curl -sS -o /dev/null -w '%{http_code}' --interface 192.168.77.3 -H 'Content-Type: "
             "text/xml' -H 'SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping\"' "
             "--data-binary '" + body + "' http://192.168.77.1:5000/ctl/IPConn");
  if (!r) return std::move(r).error();
  if (*r != "200") return Error("AddPortMapping from the second host answered " + *r);
  return {};
}

// A port held by another LAN device is refused and left as it was; a port we hold
// already is ours and acquiring it again renews it.
TEST_F(RouterMappingTest, OwnershipCheckKeepsOffOtherDevices) {
  ASSERT_TRUE(add_mapping_from_second_host(41010));
  ASSERT_TRUE(router_lists("TCP", 41010, test::kLanSecondHost, 41010)) << router().leases();
  auto taken = acquire(request(test::kLanHost, 41010, "tcp"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), kForeignMappingText);
  EXPECT_TRUE(router_lists("TCP", 41010, test::kLanSecondHost, 41010)) << router().leases();

  auto ours = acquire(request(test::kLanHost, 41011, "tcp"));
  ASSERT_TRUE(ours) << ours.error().joined();
  auto again = acquire(request(test::kLanHost, 41011, "tcp"));
  ASSERT_TRUE(again) << again.error().joined();
  EXPECT_TRUE(router_lists("TCP", 41011, test::kLanHost, 41011));
  // Once the other device holds our port, release leaves its mapping alone.
  ASSERT_TRUE(release(*ours));
  ASSERT_TRUE(add_mapping_from_second_host(41011));
  Status released = release(*again);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), kForeignMappingText);
  EXPECT_TRUE(router_lists("TCP", 41011, test::kLanSecondHost, 41011));
}

// An IPv6 pinhole: made, reachable from the internet at the host's own address,
// renewed, and closed again on release.
TEST_F(RouterMappingTest, PinholeLivesAndGoes) {
  test::EchoListener echo(test::kLanHostV6, 41020);
  auto other_port = acquire(request(test::kLanHostV6, 41020, "tcp", 41021));
  ASSERT_FALSE(other_port);
  EXPECT_EQ(other_port.error().message(), kIpv6SamePortText);

  auto mapping = acquire(request(test::kLanHostV6, 41020, "tcp"));
  ASSERT_TRUE(mapping) << mapping.error().joined() << router().log();
  ASSERT_TRUE(std::holds_alternative<UpnpPinhole>((*mapping)->held));
  auto public_address = address(*mapping);
  ASSERT_TRUE(public_address);
  EXPECT_EQ(public_address->address.to_string(), test::kLanHostV6);
  EXPECT_TRUE(router().reaches_from_internet(test::kLanHostV6, 41020));
  auto renewed = refresh(*mapping);
  ASSERT_TRUE(renewed) << renewed.error().joined();
  ASSERT_TRUE(release(*mapping));
  EXPECT_FALSE(router().reaches_from_internet(test::kLanHostV6, 41020));
  Status again = release(*mapping);
  ASSERT_FALSE(again);
  // miniupnpd answers an unknown id with 402, which has no words of its own.
  EXPECT_EQ(again.error().message(), "Gateway response error 402: Invalid Args");
}

// With UPnP off the PCP lease is taken: at the WAN address, reachable, renewed, and
// given up on release.
TEST_F(RouterPcpTest, PcpLeaseLivesAndGoes) {
  test::EchoListener echo(test::kLanHost, 41030);
  auto started = std::chrono::steady_clock::now();
  auto mapping = acquire(request(test::kLanHost, 41030, "tcp"));
  ASSERT_TRUE(mapping) << mapping.error().joined() << router().log();
  // The fallback waits out the 3 s discovery, not more.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  ASSERT_TRUE(std::holds_alternative<PcpNatPmpLease>((*mapping)->held));
  auto public_address = address(*mapping);
  ASSERT_TRUE(public_address) << public_address.error().joined();
  EXPECT_EQ(public_address->address.to_string(), test::kRouterWan);
  EXPECT_EQ(public_address->port, 41030);
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41030));
  auto renewed = refresh(*mapping);
  ASSERT_TRUE(renewed) << renewed.error().joined();
  EXPECT_EQ(renewed->port, 41030);
  ASSERT_TRUE(release(*mapping));
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41030));
  auto gone = address(*mapping);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kLeaseUnavailableText);
}

// The same through NAT-PMP, whose mapping reply carries no address: the address
// comes from its own request.
TEST_F(RouterPcpTest, NatPmpLeaseLivesAndGoes) {
  mutable_router_seams().natpmp_only = true;
  test::EchoListener echo(test::kLanHost, 41035);
  auto mapping = acquire(request(test::kLanHost, 41035, "tcp"));
  ASSERT_TRUE(mapping) << mapping.error().joined() << router().log();
  auto public_address = address(*mapping);
  ASSERT_TRUE(public_address) << public_address.error().joined();
  EXPECT_EQ(public_address->address.to_string(), test::kRouterWan);
  EXPECT_EQ(public_address->port, 41035);
  EXPECT_TRUE(router().reaches_from_internet(test::kRouterWan, 41035));
  auto renewed = refresh(*mapping);
  ASSERT_TRUE(renewed) << renewed.error().joined();
  ASSERT_TRUE(release(*mapping));
  EXPECT_FALSE(router().reaches_from_internet(test::kRouterWan, 41035));
}

// The router grants another external port when ours is taken: fine for a project
// port, refused (and given back) for a dashboard.
TEST_F(RouterPcpTest, ExactPortIsKeptOrRefused) {
  auto other = test::await_task(rt, [] () -> Task<Result<std::shared_ptr<PcpNatPmpClient>>> {
    auto ex = co_await asio::this_coro::executor;
    auto client = PcpNatPmpClient::create(ex, ip::make_address_v4(test::kLanSecondHost), "tcp",
                                          {ip::make_address_v4(test::kRouterLan), 5351});
    if (!client) co_return std::move(client).error();
    auto probed = co_await (*client)->probe(2s);
    if (!probed) co_return std::move(probed).error();
    Status s = co_await (*client)->procure(41040, 41040, 6s);
    if (!s) co_return std::move(s).error();
    co_return std::move(*client);
  }());
  ASSERT_TRUE(other) << other.error().joined();
  ASSERT_EQ((*other)->external_address()->port, 41040);

  auto exact = request(test::kLanHost, 41041, "tcp", 41040);
  exact.exact_port = true;
  auto refused = acquire(exact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kPcpUnavailableText);

  auto loose = acquire(request(test::kLanHost, 41041, "tcp", 41040));
  ASSERT_TRUE(loose) << loose.error().joined();
  auto public_address = address(*loose);
  ASSERT_TRUE(public_address);
  EXPECT_NE(public_address->port, 41040);
  EXPECT_TRUE(release(*loose));
}

// No router at all: 3 s of discovery, then PCP/NAT-PMP's 2 s probe, then the
// sentence; IPv6 has no fallback. A lease whose router went away cannot be renewed,
// and its release says the router did not answer.
TEST_F(RouterPcpTest, AbsentRouter) {
  auto lease = acquire(request(test::kLanHost, 41050, "udp"));
  ASSERT_TRUE(lease) << lease.error().joined();
  ASSERT_TRUE(router().stop());

  auto started = std::chrono::steady_clock::now();
  auto v4 = acquire(request(test::kLanHost, 41051, "tcp"));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), kPcpUnadvertisedText);
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 6s);
  auto v6 = acquire(request(test::kLanHostV6, 41051, "tcp"));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message(), kNoIpv6FirewallText);

  mutable_limits().router_refresh = 1s;
  auto renewed = refresh(*lease);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), kLeaseUnavailableText);
  mutable_limits().pcp_release_probe = 1s;
  Status released = release(*lease);
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message(), kPcpCleanupTimedOutText);
}

}  // namespace
}  // namespace cv
