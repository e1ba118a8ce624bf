// The HTTPS edge for real: the service publishes its dashboard, Debian's Caddy
// (behind the test wrapper, tests/support/acme_edge.h) obtains a certificate from
// pebble, and a client from a documentation address signs in through the public
// listener, the relay and the edge, verifying the chain against pebble's root.
// Everything runs inside this test's own namespace; Caddy keeps its state under a
// private HOME and XDG directories, and nothing may land in the machine's trust
// store.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "auth/password.h"
#include "common/crypto.h"
#include "common/json.h"
#include "store/database.h"
#include "support/acme_edge.h"
#include "support/eventually.h"
#include "support/fake_edge.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";
constexpr uint16_t kListen = 40443;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  return test::eventually(done, limit, 250ms);
}

struct CurlReply {
  int status = 0;  // 0: no HTTP reply (connection or TLS failure)
  std::string body;
  std::string error;  // curl's own message when it got no reply
};

// One HTTPS request by curl from `source` to the public listener for `host`,
// trusting only `root`.
CurlReply curl(const std::string& source, const std::string& host, const std::string& root,
               const std::string& method, const std::string& path, const std::string& body = "",
               const std::string& bearer = "") {
  test::TempDir scratch;
  std::string cmd = "curl -sS -m 10 -o '" + scratch.file("body") + "' -w '%{http_code}' --interface " +
                    source + " --cacert '" + root + "' --connect-to " + host + ":" +
                    std::to_string(kListen) + ":" + test::kHostPublicV4 + ":" +
                    std::to_string(kListen) + " -X " + method + " -H 'Origin: https://" + host +
                    "'";
  if (!body.empty()) cmd += " -H 'Content-Type: application/json' --data-raw '" + body + "'";
  if (!bearer.empty()) cmd += " -H 'Authorization: Bearer " + bearer + "'";
  std::string url_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  cmd += " https://" + url_host + ":" + std::to_string(kListen) + path + " 2>'" +
         scratch.file("error") + "'";
  CurlReply reply;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[16] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    reply.status = std::atoi(std::string(buf, n).c_str());
  }
  reply.body = test::read_file(scratch.file("body"));
  reply.error = test::read_file(scratch.file("error"));
  return reply;
}

// What of the machine's trust stores (the system's and Java's) a Caddy running as
// root could change.
std::string trust_store_state() {
  std::string state;
  for (const char* dir : {"/usr/local/share/ca-certificates", "/etc/ssl/certs"}) {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) state += e.path().string() + "\n";
  }
  return state + sha256_hex(test::read_file("/etc/ssl/certs/ca-certificates.crt")) + "\n" +
         sha256_hex(test::read_file("/etc/ssl/certs/java/cacerts"));
}

class AcmeEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trust_before = trust_store_state();
    pebble = test::Pebble::start();
    ASSERT_TRUE(pebble);
    test::Service::Options o;
    o.env = {"HOME=" + home.path(), "XDG_DATA_HOME=" + home.file("data"),
             "XDG_CONFIG_HOME=" + home.file("config"), "XDG_CACHE_HOME=" + home.file("cache"),
             // Caddy reaches pebble with its listener root; the monitor's probe trusts
             // pebble's issuing root as the web root store.
             "SSL_CERT_FILE=" + pebble->bundle_file()};
    svc = test::Service::start(o);
    ASSERT_TRUE(svc);
    std::string owner = test::insert_user(svc->data_dir(), "owner", true);
    {
      Db db = open_database(svc->data_dir()).value();
      auto st = db.prepare("UPDATE users SET hash=? WHERE id=?");
      ASSERT_TRUE(st);
      st->bind(1, hash_password(kPassword).value()).bind(2, owner);
      ASSERT_TRUE(st->run());
    }
    auth = {{"authorization", "Bearer " + test::insert_session(svc->data_dir(), owner)}};
    test::install_acme_edge_wrapper(svc->data_dir());
  }
  void TearDown() override {
    svc.reset();
    EXPECT_EQ(trust_store_state(), trust_before) << "a root landed in the machine's trust store";
  }

  std::string publish(const std::string& host, const std::string& sources) {
    auto r = svc->request("POST", "/api/network",
                          R"({"kind":"dashboard","target":18743,"listen":)" + std::to_string(kListen) +
                              R"(,"external":443,"protocol":"tcp","automatic":false,"firewall":false,)"
                              R"("hostname":")" + host + R"(","sources":)" + sources + "}",
                          auth);
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = parse_json_strict(r.body);
    return j && j->contains("id") ? (*j)["id"].get<std::string>() : "";
  }
  std::string tls_status() {
    auto r = svc->request("GET", "/api/network", "", auth);
    auto j = parse_json_strict(r.body);
    if (!j || (*j)["rules"].empty()) return "";
    return json_text_at((*j)["rules"][0], {"status", "tls"});
  }
  CurlReply login_through_edge(const std::string& source, const std::string& host) {
    return curl(source, host, pebble->root_file(), "POST", "/api/login",
                std::string(R"({"username":"owner","password":")") + kPassword + "\"}");
  }
  // The owner signs in through relay and edge, then reads the overview with the token.
  void signs_in(const std::string& host) {
    CurlReply login;
    // The first requests may come before the certificate is there.
    EXPECT_TRUE(eventually([&] { return (login = login_through_edge(test::kAllowedClient, host)).status == 200; },
                           30s))
        << login.status << " " << login.body << "\nCaddy's log:\n"
        << test::acme_edge_caddy_log(svc->data_dir());
    auto token = parse_json_strict(login.body);
    ASSERT_TRUE(token && token->contains("token")) << login.body;
    CurlReply overview = curl(test::kAllowedClient, host, pebble->root_file(), "GET",
                              "/api/overview", "", (*token)["token"].get<std::string>());
    EXPECT_EQ(overview.status, 200) << overview.body;
  }
  void removal_stops_the_edge(const std::string& id) {
    test::AcmeEdgePids pids = test::acme_edge_pids(svc->data_dir());
    ASSERT_GT(pids.caddy, 0);
    EXPECT_FALSE(test::process_gone_within(pids.caddy, 0));
    auto r = svc->request("POST", "/api/network/" + id + "/remove", "", auth);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(test::process_gone_within(pids.worker, 5));
    EXPECT_TRUE(test::process_gone_within(pids.wrapper, 5));
    EXPECT_TRUE(test::process_gone_within(pids.caddy, 5));
  }

  std::string trust_before;
  test::TempDir home;
  std::unique_ptr<test::Pebble> pebble;
  std::unique_ptr<test::Service> svc;
  test::Headers auth;
};

TEST_F(AcmeEdgeTest, DomainNameGetsACertificateAndTheAllowListHolds) {
  const std::string host = "dash.example.com";
  std::string id = publish(host, R"(["192.0.2.0/24"])");
  ASSERT_FALSE(id.empty());
  signs_in(host);
  // Outside the allow-list: Caddy answers 403 itself, where the dashboard would have
  // answered 401. The request carries no body: Caddy's 403 leaves a body unread and
  // resets the HTTP/2 stream, which Debian's curl, still sending, sometimes reports as
  // a framing error (error 92) on a loaded machine instead of the reply it got.
  CurlReply outside_reply =
      curl(test::kOutsideClient, host, pebble->root_file(), "GET", "/api/overview");
  EXPECT_EQ(outside_reply.status, 403) << outside_reply.error << "\nCaddy's log:\n"
                                       << test::acme_edge_caddy_log(svc->data_dir());
  // The wrapper saw the relay's lines for both clients.
  bool allowed = false, outside = false;
  for (const auto& line : test::acme_edge_proxy_lines(svc->data_dir())) {
    allowed |= line.starts_with("PROXY TCP4 192.0.2.7 198.51.100.20 ");
    outside |= line.starts_with("PROXY TCP4 203.0.113.9 198.51.100.20 ");
  }
  EXPECT_TRUE(allowed && outside);
  // The monitor's own probe passes on its next round (every 45 s).
  EXPECT_TRUE(eventually([&] { return tls_status() == "Trusted HTTPS on " + host; }, 60s))
      << tls_status() << "\nCaddy's log:\n" << test::acme_edge_caddy_log(svc->data_dir());
  // Caddy kept its certificate under tls/certificates.
  EXPECT_TRUE(fs::exists(svc->data_dir() + "/tls/certificates"));
  removal_stops_the_edge(id);
}

TEST_F(AcmeEdgeTest, IpHostGetsACertificateForTheAddress) {
  // An IP host only named in the certificate and the requests; curl connects to the
  // namespace's public listener, so nothing is ever sent to this address.
  const std::string host = "1.2.3.4";
  std::string id = publish(host, "[]");
  ASSERT_FALSE(id.empty());
  signs_in(host);
  EXPECT_TRUE(eventually([&] { return tls_status() == "Trusted HTTPS on " + host; }, 60s))
      << tls_status();
  removal_stops_the_edge(id);
}

}  // namespace
}  // namespace cv
