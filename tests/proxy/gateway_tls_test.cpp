// wss gateway sockets against the test gateway serving TLS with a certificate for
// "localhost" from a CA of the test's own (trusted through the test-only seam, which
// takes the place of the system's root store): the certificate chain and the host
// name are both checked, and the name goes out as SNI. In a program of its own, since
// the TLS context is built once per process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/spawn.h"
#include "proxy/gateway_socket.h"
#include "proxy/tls_client.h"
#include "support/await_task.h"
#include "support/relay_gateway.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

void openssl(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {"openssl"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto out = run_command(o, {}, std::chrono::seconds(30));
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_EQ(out->status, 0) << out->err;
}

// ca.pem, and server.pem/server.key for DNS:localhost signed by it.
void make_certificates(const test::TempDir& dir) {
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes"};
  std::vector<std::string> ca = {"req", "-x509", "-keyout", dir.file("ca.key"), "-out",
                                 dir.file("ca.pem"), "-days", "2", "-subj", "/CN=Proxy Test CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign"};
  ca.insert(ca.begin() + 2, ec.begin(), ec.end());
  openssl(ca);
  std::vector<std::string> csr = {"req", "-keyout", dir.file("server.key"), "-out",
                                  dir.file("server.csr"), "-subj", "/CN=localhost"};
  csr.insert(csr.begin() + 1, ec.begin(), ec.end());
  openssl(csr);
  {
    FILE* f = std::fopen(dir.file("ext").c_str(), "w");
    std::fputs("subjectAltName=DNS:localhost\n", f);
    std::fclose(f);
  }
  openssl({"x509", "-req", "-in", dir.file("server.csr"), "-CA", dir.file("ca.pem"), "-CAkey",
           dir.file("ca.key"), "-CAcreateserial", "-out", dir.file("server.pem"), "-days", "2",
           "-extfile", dir.file("ext")});
}

TEST(GatewayTls, ChainAndHostNameAreCheckedAndTheNameIsSent) {
  test::TempDir dir;
  make_certificates(dir);
  use_proxy_trust_file_for_tests(dir.file("ca.pem"));
  test::RelayGateway gateway({dir.file("server.pem"), dir.file("server.key")});
  Runtime rt;
  std::string port = std::to_string(gateway.port());
  auto connect = [&](const std::string& origin) {
    auto url = boost::urls::parse_absolute_uri(origin);
    EXPECT_TRUE(url.has_value());
    boost::urls::url gw(*url);
    auto strand = asio::make_strand(rt.io());
    auto task = connect_gateway_socket(gw, "/v1/flow", std::string(64, 'c'), CancellationToken());
    auto fut = asio::co_spawn(strand, [](Task<Result<std::shared_ptr<GatewaySocket>>> t)
                                          -> Task<std::optional<Result<std::shared_ptr<GatewaySocket>>>> {
      co_return co_await std::move(t);
    }(std::move(task)), asio::use_future);
    return std::move(*fut.get());
  };

  // The name the certificate carries: the upgrade goes through (the gateway then
  // refuses the unknown flow id).
  auto named = connect("https://localhost:" + port + "/");
  ASSERT_TRUE(named.ok()) << named.error().message();
  Json stats = gateway.stats();
  EXPECT_EQ(stats["sni"], "localhost");
  for (int i = 0; i < 100 && gateway.stats()["flows_refused"] != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(gateway.stats()["flows_refused"], 1);

  // The same server reached by its address: the certificate does not name it.
  auto by_address = connect("https://127.0.0.1:" + port + "/");
  ASSERT_FALSE(by_address.ok());
  EXPECT_NE(by_address.error().message().find("certificate verify failed"), std::string::npos)
      << by_address.error().message();
  // Plain ws to a TLS server fails too, without reaching the gateway's routes.
  auto plain = connect("http://127.0.0.1:" + port + "/");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(gateway.stats()["flows_refused"], 1);
}

}  // namespace
}  // namespace cv
