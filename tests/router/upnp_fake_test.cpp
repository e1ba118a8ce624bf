// What a real router cannot show, against a small fake gateway on loopback inside a
// private namespace: error 725, an IGD v1 device, a gateway that answers discovery
// but never its ownership check, and one whose web server answers with an error page.
#include <gtest/gtest.h>

#include <chrono>

#include "common/limits.h"
#include "router/mapping.h"
#include "support/await_task.h"
#include "support/fake_igd.h"
#include "support/private_network.h"

namespace cv {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

class FakeGatewayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    rt.stop();
    mutable_router_seams() = RouterSeams{};
    mutable_limits() = Limits{};
  }
  void use(const test::FakeIgd& igd) {
    mutable_router_seams().ssdp_target = igd.ssdp_endpoint();
    // Nothing answers PCP/NAT-PMP there.
    mutable_router_seams().pcp_gateway = ip::make_address_v4("127.0.0.1");
    mutable_router_seams().pcp_port = 5351;
  }
  Result<std::shared_ptr<RouterMapping>> acquire(const char* address, uint16_t port) {
    RouterMappingRequest r{{ip::make_address(address), port}, port, "tcp", "Corvantis-test", false};
    return test::await_task(rt, acquire_router_mapping(std::move(r)));
  }
  Runtime rt;
};

TEST_F(FakeGatewayTest, PermanentLeasesOnlyIsRefusedInItsOwnWords) {
  test::FakeIgd igd({.add_fault = 725});
  use(igd);
  auto mapping = acquire("127.0.0.1", 41100);
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().message(),
            "The gateway only supports permanent leases (ie. a `lease_duration` of 0).");
  EXPECT_EQ(igd.actions(), (std::vector<std::string>{"GetGenericPortMappingEntry", "AddPortMapping"}));
  // Each search is answered twice; the description is read once.
  EXPECT_EQ(igd.description_reads(), 1u);
}

TEST_F(FakeGatewayTest, IgdV1MapsIpv4AndHasNoPinholes) {
  test::FakeIgd igd({.igd_v1 = true});
  use(igd);
  auto mapping = acquire("127.0.0.1", 41110);
  ASSERT_TRUE(mapping) << mapping.error().joined();
  auto* port = std::get_if<UpnpPort>(&(*mapping)->held);
  ASSERT_TRUE(port);
  EXPECT_EQ(port->gateway.service_type, "urn:schemas-upnp-org:service:WANIPConnection:1");
  auto address = test::await_task(rt, mapping_public_address(*mapping));
  ASSERT_TRUE(address);
  EXPECT_EQ(address->address.to_string(), "203.0.113.50");
  EXPECT_TRUE(test::await_task(rt, release_router_mapping(*mapping)));
  EXPECT_EQ(igd.actions().back(), "DeletePortMapping");

  auto pinhole = acquire("::1", 41111);
  ASSERT_FALSE(pinhole);
  EXPECT_EQ(pinhole.error().message(), kNoFirewallServiceText);
}

// The check is given up after 4 s and PCP/NAT-PMP is asked instead (nothing answers
// here, so its 2 s probe ends with the sentence); no mapping is sent to the gateway.
TEST_F(FakeGatewayTest, StalledOwnershipCheckFallsBackWithinItsLimit) {
  test::FakeIgd igd({.stall_from = 1});
  use(igd);
  auto started = std::chrono::steady_clock::now();
  auto mapping = acquire("127.0.0.1", 41120);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(mapping);
  EXPECT_EQ(mapping.error().message(), kPcpUnadvertisedText);
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 7s);
  EXPECT_EQ(igd.actions(), std::vector<std::string>{"GetGenericPortMappingEntry"});
}

// HTTP 500 with an HTML page is no mapping: neither when it is made nor when it is
// renewed.
TEST_F(FakeGatewayTest, HtmlErrorPageIsNoMapping) {
  const char* invalid = "Invalid response from gateway: not a SOAP reply";
  {
    test::FakeIgd igd({.add_html_error_from = 1});
    use(igd);
    auto mapping = acquire("127.0.0.1", 41130);
    ASSERT_FALSE(mapping);
    EXPECT_EQ(mapping.error().message(), invalid);
    EXPECT_EQ(igd.actions(),
              (std::vector<std::string>{"GetGenericPortMappingEntry", "AddPortMapping"}));
  }
  test::FakeIgd igd({.add_html_error_from = 2});
  use(igd);
  auto mapping = acquire("127.0.0.1", 41131);
  ASSERT_TRUE(mapping) << mapping.error().joined();
  auto renewed = test::await_task(rt, refresh_router_mapping(*mapping));
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().message(), invalid);
}

}  // namespace
}  // namespace cv
