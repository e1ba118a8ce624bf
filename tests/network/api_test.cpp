// The publication routes through the real service, in a namespace whose loopback
// carries the documentation addresses: the service finds 198.51.100.20 (and
// 2001:db8::5) as its outbound addresses and publishes there; clients connect from
// 192.0.2.7 and 203.0.113.9.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/json.h"
#include "network/api.h"
#include "network/rule.h"
#include "store/database.h"
#include "store/settings.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

using namespace std::chrono_literals;

// A client from `source` to destination:port with a 5 s receive limit (-1 on failure).
int connect_from(const char* source, const char* destination, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, destination, &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` and reads the same number of bytes back ("" when the relay closed).
std::string echo_through(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[256];
  while (out.size() < text.size()) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A TCP socket bound to 127.0.0.1 on a port of the kernel's choosing that a service
// rule may target: the kernel's range overlaps the reserved project ports
// 32000-32999, so a reserved pick is held while the next is asked for (the kernel
// cannot hand it back) and let go at the end. -1 when no socket could be bound.
int bind_rule_target(uint16_t& port) {
  std::vector<int> reserved;
  int fd = -1;
  for (int attempt = 0; attempt < 512 && fd < 0; ++attempt) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (s >= 0) ::close(s);
      break;
    }
    port = ntohs(sa.sin_port);
    if (is_reserved_local_port(port, 0)) {
      reserved.push_back(s);
    } else {
      fd = s;
    }
  }
  for (int s : reserved) ::close(s);
  return fd;
}

// A port a service rule may target where nothing listens, for the test's duration:
// its socket stays bound without listening, so connections are refused and nothing
// else can take the port.
class DeadPort {
 public:
  DeadPort() : fd_(bind_rule_target(port_)) { EXPECT_GE(fd_, 0) << "no port to hold"; }
  ~DeadPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadPort(const DeadPort&) = delete;
  DeadPort& operator=(const DeadPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  int fd_;
};

// A TCP echo service on 127.0.0.1, on a port a service rule may target.
class EchoService {
 public:
  EchoService() {
    fd_ = bind_rule_target(port_);
    EXPECT_GE(fd_, 0) << "no port for the echo service";
    ::listen(fd_, 64);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[4096];
          for (;;) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0 || ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) break;
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  EchoService(const EchoService&) = delete;
  EchoService& operator=(const EchoService&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

std::string service_rule(uint16_t target, uint16_t listen, const char* protocol = "tcp",
                         const char* extra = "") {
  return std::string(R"({"kind":"service","target":)") + std::to_string(target) +
         R"(,"listen":)" + std::to_string(listen) + R"(,"external":)" + std::to_string(listen) +
         R"(,"protocol":")" + protocol + R"(","automatic":false,"firewall":false)" + extra + "}";
}

class NetworkApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = test::Service::start();
    ASSERT_TRUE(svc);
    std::string owner = test::insert_user(svc->data_dir(), "owner", true);
    std::string member = test::insert_user(svc->data_dir(), "member", false);
    owner_auth = {{"authorization", "Bearer " + test::insert_session(svc->data_dir(), owner)}};
    member_auth = {{"authorization", "Bearer " + test::insert_session(svc->data_dir(), member)}};
  }

  test::HttpResult post(const std::string& path, const std::string& body = "") {
    return svc->request("POST", path, body, owner_auth);
  }
  Json listing() {
    auto r = svc->request("GET", "/api/network", "", owner_auth);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json_strict(r.body).value();
  }
  std::string create(const std::string& body) {
    auto r = post("/api/network", body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = parse_json_strict(r.body);
    return j && j->contains("id") ? (*j)["id"].get<std::string>() : "";
  }

  std::unique_ptr<test::Service> svc;
  test::Headers owner_auth, member_auth;
};

TEST_F(NetworkApiTest, ServicePublicationIsListedRelayedAndRemoved) {
  EchoService echo;
  std::string id = create(service_rule(echo.port(), 40100, "tcp", R"(,"bind":"10.9.9.9","removing":true)"));
  ASSERT_FALSE(id.empty());

  Json list = listing();
  EXPECT_EQ(list["lan"], "198.51.100.20");
  EXPECT_EQ(list["ipv6"], "2001:db8::5");
  ASSERT_EQ(list["rules"].size(), 1u);
  const Json& view = list["rules"][0];
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["rule"]["bind"], "198.51.100.20");  // detected, never the client's
  EXPECT_EQ(view["rule"]["removing"], false);
  EXPECT_EQ(to_compact(view["status"]),
            R"({"external":"Unverified. Test from another internet connection.",)"
            R"("firewall":"Using existing host firewall","host":"198.51.100.20:40100",)"
            R"("router":"Forward 40100 TCP to 198.51.100.20:40100","tls":""})");

  int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40100);
  ASSERT_GE(c, 0);
  EXPECT_EQ(echo_through(c, "hello"), "hello");

  auto removed = post("/api/network/" + id + "/remove");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"ok":true})");
  EXPECT_EQ(echo_through(c, "again"), "");  // the open connection ended with the relay
  ::close(c);
  EXPECT_LT(connect_from(test::kAllowedClient, test::kHostPublicV4, 40100), 0);
  EXPECT_TRUE(listing()["rules"].empty());
  EXPECT_EQ(post("/api/network/" + id + "/remove").status, 404);
}

TEST_F(NetworkApiTest, RefusalsStoreNothingAndFailedActivationsStayListedInactive) {
  EchoService echo;
  struct Case {
    const char* what;
    std::string body;
    const char* error;
  };
  const std::vector<Case> refused = {
      {"listen 1023", service_rule(echo.port(), 1023), "Use an available listening port above 1023 and a valid external port and protocol."},
      {"reserved listen", service_rule(echo.port(), 18742), "The listening port is reserved for the local runtime."},
      {"bad source", service_rule(echo.port(), 40110, "tcp", R"(,"sources":["10.0.0.0/33"])"), "Invalid source IP or CIDR"},
      {"no such project port",
       R"({"kind":"project","project":"0b6a8b4e-4f5e-4d3a-9c1b-2a3b4c5d6e7f","target":32000,"listen":40111,"external":40111,"protocol":"tcp","automatic":false,"firewall":false})",
       "Select an existing project port."},
  };
  for (const auto& c : refused) {
    auto r = post("/api/network", c.body);
    EXPECT_EQ(r.status, 400) << c.what;
    EXPECT_EQ(r.body, to_compact(JsonMap{{"error", c.error}})) << c.what;
  }
  EXPECT_TRUE(listing()["rules"].empty());

  // A malformed body is refused by the frame and never echoed.
  auto malformed = post("/api/network", R"({"kind":"service","target":"secret-value"})");
  EXPECT_EQ(malformed.status, 422);
  EXPECT_EQ(malformed.body.find("secret-value"), std::string::npos);

  // Activation failures: nothing listens on the target; the port is held by another
  // program. Each answers its sentence and stays listed inactive, marked removing.
  DeadPort dead_port;
  const uint16_t dead = dead_port.port();
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(40113);
  ::inet_pton(AF_INET, test::kHostPublicV4, &sa.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::listen(holder, 1);
  struct Failing {
    std::string body;
    std::string error;
  };
  const std::vector<Failing> failing = {
      {service_rule(dead, 40112), "Connection refused (os error 111)"},
      {service_rule(echo.port(), 40113),
       "Cannot bind this port. Check the interface, port permissions and other services."},
      {R"({"kind":"service","target":)" + std::to_string(echo.port()) +
           R"(,"listen":40114,"external":40114,"protocol":"tcp","automatic":true,"firewall":false})",
       ""},
  };
  for (const auto& f : failing) {
    auto r = post("/api/network", f.body);
    EXPECT_EQ(r.status, 400) << f.body;
    auto error = parse_json_strict(r.body).value()["error"].get<std::string>();
    if (!f.error.empty()) {
      EXPECT_EQ(error, f.error);
    }
  }
  ::close(holder);
  Json list = listing();
  ASSERT_EQ(list["rules"].size(), 3u);
  for (const auto& view : list["rules"]) {
    EXPECT_EQ(view["status"]["host"], "Inactive");
    EXPECT_EQ(view["rule"]["removing"], true);
    EXPECT_FALSE(view["status"]["router"].get<std::string>().empty());
  }
  EXPECT_EQ(list["rules"][0]["status"]["router"], "Connection refused (os error 111)");
  // Its endpoint stays taken until the owner removes it.
  auto again = post("/api/network", service_rule(echo.port(), 40112));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"({"error":"That endpoint already has a publication."})");
  // Each failed activation left its text in the store; removing a publication takes
  // its text along and leaves the others'.
  auto failure_text = [&](const Json& view) {
    auto text = get_setting(svc->data_dir(), net_setting_key(view["id"].get<std::string>()));
    EXPECT_TRUE(text);
    return text && *text ? **text : "(unset)";
  };
  for (const auto& view : list["rules"]) EXPECT_EQ(failure_text(view), view["status"]["router"]);
  EXPECT_EQ(post("/api/network/" + list["rules"][0]["id"].get<std::string>() + "/remove").status,
            200);
  EXPECT_EQ(failure_text(list["rules"][0]), "(unset)");
  EXPECT_EQ(failure_text(list["rules"][1]), list["rules"][1]["status"]["router"]);
  EXPECT_EQ(listing()["rules"].size(), 2u);
}

TEST_F(NetworkApiTest, EndpointsConflictOnlyOnTheSameAddressPortAndProtocol) {
  EchoService echo;
  ASSERT_FALSE(create(service_rule(echo.port(), 40120, "tcp")).empty());
  ASSERT_FALSE(create(service_rule(echo.port(), 40120, "udp")).empty());  // UDP: no probe
  auto same = post("/api/network", service_rule(echo.port(), 40120, "tcp"));
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(same.body, R"({"error":"That endpoint already has a publication."})");
  EXPECT_EQ(listing()["rules"].size(), 2u);
}

TEST_F(NetworkApiTest, OnlyTheOwnerReachesTheRoutes) {
  EXPECT_EQ(svc->request("GET", "/api/network").status, 401);
  EXPECT_EQ(svc->request("GET", "/api/network", "", member_auth).status, 403);
  EXPECT_EQ(svc->request("POST", "/api/network/x/remove", "", member_auth).status, 403);
}

// Start-up finishes removals left marked and activates every other stored rule again.
TEST_F(NetworkApiTest, RestartResumesStoredPublications) {
  EchoService echo;
  std::string kept = create(service_rule(echo.port(), 40130));
  ASSERT_FALSE(kept.empty());
  std::string dropped = create(service_rule(echo.port(), 40131));
  ASSERT_FALSE(dropped.empty());
  std::string data_dir = svc->data_dir();
  uint16_t port = svc->port();
  svc->kill();
  // The first service's scratch directory holds the data directory: keep it.
  std::unique_ptr<test::Service> first = std::move(svc);
  {
    Db db = open_database(data_dir).value();
    Statement st = db.prepare("UPDATE publications SET spec=replace(spec,'\"removing\":false',"
                              "'\"removing\":true') WHERE id=?")
                       .value();
    st.bind(1, dropped);
    ASSERT_TRUE(st.run());
  }
  svc = test::Service::start({data_dir, port});
  ASSERT_TRUE(svc);
  bool relayed = false;
  for (int i = 0; i < 100 && !relayed; ++i) {
    int c = connect_from(test::kAllowedClient, test::kHostPublicV4, 40130);
    if (c >= 0) {
      relayed = echo_through(c, "back") == "back";
      ::close(c);
    }
    if (!relayed) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(relayed);
  // The marked one goes after the kept one is active (storage order).
  Json list = listing();
  for (int i = 0; i < 100 && list["rules"].size() != 1; ++i) {
    std::this_thread::sleep_for(50ms);
    list = listing();
  }
  ASSERT_EQ(list["rules"].size(), 1u);
  EXPECT_EQ(list["rules"][0]["id"], kept);
}

}  // namespace
}  // namespace cv
