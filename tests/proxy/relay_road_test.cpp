// The relay proxy end to end through the real service: pairing and rules through the
// dashboard routes, the account-service stand-in naming the test relay gateway
// (python3-websockets), and a local TCP service reached through the gateway's public
// port. Every way a rule goes (its removal, a changed connection, a disconnect) ends
// its listen socket without a close frame, and a restart resumes the stored rules.
// The process runs in a network namespace of its own, so the local target can have a
// fixed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include "proxy/origin.h"
#include "proxy/session.h"
#include "support/eventually.h"
#include "support/loopback_tcp.h"
#include "support/private_network.h"
#include "support/proxy_fixture.h"
#include "support/relay_gateway.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

using test::ProxyService;
using namespace std::chrono_literals;

constexpr uint16_t kTargetPort = 41000;  // outside the reserved project range

// Sends `text` through the gateway's public port and reads as many bytes back ("" when
// the connection ended first).
std::string echo_through(uint16_t port, const std::string& text) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[256];
    while (out.size() < text.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

class ProxyRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    p = ProxyService::start();
    ASSERT_TRUE(p);
    p->account.set_gateway(gateway.origin());
    ASSERT_FALSE(p->pair().empty());
  }

  // The status of the only listed rule (null when there is none).
  Json only_status() {
    Json rules = ProxyService::json(p->get("/api/proxy"))["rules"];
    return rules.size() == 1 ? rules[0]["status"] : Json(nullptr);
  }

  // Adds the echo rule, waits for its listen socket and its "Connected" status.
  test::RelayGateway::Listen add_and_connect() {
    auto added = p->post("/api/proxy", R"({"target":41000,"protocol":"tcp"})");
    EXPECT_EQ(added.body, R"({"slot":0})");
    auto listen = gateway.wait_listen();
    EXPECT_NE(listen.id, 0);
    EXPECT_EQ(listen.slot, "0");
    EXPECT_EQ(listen.protocol, "tcp");
    EXPECT_EQ(listen.auth, "Bearer " + p->proxy_key());
    EXPECT_TRUE(test::eventually([&] {
      Json s = only_status();
      return s.is_object() && s["state"] == "Connected";
    })) << to_compact(only_status());
    return listen;
  }

  // The listen socket ended, without a close frame from the service, and no new
  // attempt follows.
  void expect_ended(const test::RelayGateway::Listen& listen) {
    auto end = gateway.wait_end(listen.id, 5s);
    EXPECT_TRUE(end.ended);
    EXPECT_FALSE(end.close_received);
    EXPECT_EQ(end.messages_received, 0);
    EXPECT_EQ(ProxyService::json(p->get("/api/proxy"))["rules"], Json::array());
    EXPECT_EQ(gateway.wait_listen(1s).id, 0);
  }

  test::RelayGateway gateway;
  test::LoopbackTcp target{kTargetPort, test::LoopbackTcp::echo};
  std::unique_ptr<ProxyService> p;
};

TEST_F(ProxyRoad, EveryWayARuleGoesEndsItsSession) {
  auto listen = add_and_connect();
  Json status = only_status();
  EXPECT_EQ(to_compact(status),
            R"({"state":"Connected","host":"127.0.0.1","port":)" + std::to_string(listen.port) + "}");
  EXPECT_EQ(echo_through(listen.port, "through the relay"), "through the relay");

  ASSERT_EQ(p->post("/api/proxy/0/remove").body, R"({"ok":true})");
  expect_ended(listen);
  EXPECT_EQ(echo_through(listen.port, "x"), "");

  // Re-paired at the account: the refresh removes the rule and stops its session.
  listen = add_and_connect();
  p->account.pair_directly(p->proxy_key());
  ASSERT_EQ(p->post("/api/proxy/refresh").status, 200);
  expect_ended(listen);

  // Disconnected: the same.
  listen = add_and_connect();
  std::string connection = *p->binding();
  auto ended = p->post("/api/proxy/connection",
                       R"({"action":"disconnect","connection":")" + connection + R"("})");
  ASSERT_EQ(ended.status, 200) << ended.body;
  expect_ended(listen);
  Json stats = gateway.stats();
  EXPECT_EQ(stats["listen_close_frames"], 0);
  EXPECT_EQ(stats["flow_close_frames"], 0);
  EXPECT_EQ(stats["violations"], Json::array());
}

// A plan gateway on a port no socket can have is refused where the plan is read, by
// every plan request: nothing reaches the port that 99999 becomes in 16 bits
// (34463), so the installation's key never goes there, and the session keeps trying.
TEST_F(ProxyRoad, AGatewayPortOutsideTheRangeReachesNothing) {
  std::atomic<int> reached{0};
  test::LoopbackTcp wrapped(34463, [&](int) { ++reached; });
  auto listen = add_and_connect();
  p->account.set_gateway("http://127.0.0.1:99999/");
  auto refreshed = p->post("/api/proxy/refresh");
  EXPECT_EQ(refreshed.status, 400);
  EXPECT_EQ(ProxyService::error(refreshed), kProxyOriginText);
  auto added = p->post("/api/proxy", R"({"target":41001,"protocol":"tcp"})");
  EXPECT_EQ(ProxyService::error(added), kProxyOriginText);
  // The stored rule's session meets the same plan after a restart.
  ASSERT_TRUE(p->restart());
  EXPECT_TRUE(gateway.wait_end(listen.id, 5s).ended);
  EXPECT_TRUE(test::eventually([&] {
    Json s = only_status();
    return s.is_object() && s["state"] == std::string(kOfflinePrefix) + kProxyOriginText;
  })) << to_compact(only_status());
  p->account.set_gateway("http://127.0.0.1:99999999999999999999/");
  EXPECT_EQ(ProxyService::error(p->post("/api/proxy/refresh")), kProxyOriginText);
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(gateway.wait_listen(100ms).id, 0);
}

TEST_F(ProxyRoad, ARestartResumesTheStoredRules) {
  auto before = add_and_connect();
  ASSERT_TRUE(p->restart());
  // The old process is gone with its socket; the new one opens the rule's again.
  EXPECT_TRUE(gateway.wait_end(before.id, 5s).ended);
  auto after = gateway.wait_listen();
  ASSERT_NE(after.id, 0);
  EXPECT_EQ(after.slot, "0");
  EXPECT_TRUE(test::eventually([&] {
    Json s = only_status();
    return s.is_object() && s["state"] == "Connected";
  })) << to_compact(only_status());
  EXPECT_EQ(echo_through(after.port, "after the restart"), "after the restart");
}

}  // namespace
}  // namespace cv
