// TLS towards the relay proxy's peers, against servers with certificates from a CA of
// the test's own (trusted through the test-only seam, which takes the place of the
// system's root store): wss gateway sockets to the test gateway (python3-websockets)
// and account-service requests to a small HTTPS server (Python's http.server). The
// certificate chain and the host name are both checked, and the name goes out as
// SNI. In a program of its own, since the TLS context is built once per process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/url/parse.hpp>

#include "common/spawn.h"
#include "proxy/account_client.h"
#include "proxy/gateway_socket.h"
#include "proxy/origin.h"
#include "proxy/plan.h"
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

// ca.pem; server.pem/server.key for DNS:localhost and other.pem/other.key for
// DNS:relay.other.test, both signed by it.
void make_certificates(const test::TempDir& dir) {
  std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                 "-nodes"};
  std::vector<std::string> ca = {"req", "-x509", "-keyout", dir.file("ca.key"), "-out",
                                 dir.file("ca.pem"), "-days", "2", "-subj", "/CN=Proxy Test CA",
                                 "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign"};
  ca.insert(ca.begin() + 2, ec.begin(), ec.end());
  openssl(ca);
  for (const auto& [name, dns] : std::vector<std::pair<std::string, std::string>>{
           {"server", "localhost"}, {"other", "relay.other.test"}}) {
    std::vector<std::string> csr = {"req", "-keyout", dir.file(name + ".key"), "-out",
                                    dir.file(name + ".csr"), "-subj", "/CN=" + dns};
    csr.insert(csr.begin() + 1, ec.begin(), ec.end());
    openssl(csr);
    FILE* f = std::fopen(dir.file(name + ".ext").c_str(), "w");
    std::fputs(("subjectAltName=DNS:" + dns + "\n").c_str(), f);
    std::fclose(f);
    openssl({"x509", "-req", "-in", dir.file(name + ".csr"), "-CA", dir.file("ca.pem"), "-CAkey",
             dir.file("ca.key"), "-CAcreateserial", "-out", dir.file(name + ".pem"), "-days", "2",
             "-extfile", dir.file(name + ".ext")});
  }
}

// An HTTPS server on 127.0.0.1 answering every POST with a plan.
constexpr const char* kHttpsAccount = R"(
import http.server, ssl, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = b'{"account":"over tls","connection":"conn-tls"}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
tls.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = tls.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
)";

class HttpsAccount {
 public:
  HttpsAccount(const std::string& cert, const std::string& key) {
    SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", kHttpsAccount, cert, key};
    o.in = StdioSpec::pipe();
    o.out = StdioSpec::pipe();
    auto child = spawn(o);
    if (!child) {
      ADD_FAILURE() << child.error().message();
      return;
    }
    child_ = std::move(*child);
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    if (line.empty()) ADD_FAILURE() << "the HTTPS account service did not start";
    else port_ = std::stoi(line);
  }
  ~HttpsAccount() {
    child_.close_stdin();
    if (!child_.exits_within(std::chrono::seconds(5))) child_.kill(SIGKILL);
    (void)child_.wait_blocking();
  }
  int port() const { return port_; }

 private:
  Child child_;
  int port_ = 0;
};

class ProxyTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    make_certificates(*dir_);
    use_proxy_trust_file_for_tests(dir_->file("ca.pem"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static boost::urls::url url(const std::string& text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return boost::urls::url(*parsed);
  }

  static test::TempDir* dir_;
  Runtime rt_;
};

test::TempDir* ProxyTls::dir_ = nullptr;

TEST_F(ProxyTls, GatewaySocketsCheckTheChainAndTheNameAndSendTheName) {
  test::RelayGateway gateway({dir_->file("server.pem"), dir_->file("server.key")});
  test::RelayGateway other({dir_->file("other.pem"), dir_->file("other.key")});
  auto connect = [&](const std::string& origin) {
    auto strand = asio::make_strand(rt_.io());
    auto task = connect_gateway_socket(url(origin), "/v1/flow", std::string(64, 'c'), CancellationToken());
    auto fut = asio::co_spawn(strand, [](Task<Result<std::shared_ptr<GatewaySocket>>> t)
                                          -> Task<std::optional<Result<std::shared_ptr<GatewaySocket>>>> {
      co_return co_await std::move(t);
    }(std::move(task)), asio::use_future);
    return std::move(*fut.get());
  };
  std::string port = std::to_string(gateway.port());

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
  // A certificate from the trusted CA for another name, reached by name: refused too,
  // though the name went out.
  auto other_name = connect("https://localhost:" + std::to_string(other.port()) + "/");
  ASSERT_FALSE(other_name.ok());
  EXPECT_NE(other_name.error().message().find("certificate verify failed"), std::string::npos)
      << other_name.error().message();
  EXPECT_EQ(other.stats()["sni"], "localhost");
  // Plain ws to a TLS server fails too, without reaching the gateway's routes.
  auto plain = connect("http://127.0.0.1:" + port + "/");
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(gateway.stats()["flows_refused"], 1);
  EXPECT_EQ(other.stats()["flows_refused"], 0);
}

TEST_F(ProxyTls, AccountRequestsCheckTheChainAndTheName) {
  HttpsAccount account(dir_->file("server.pem"), dir_->file("server.key"));
  HttpsAccount other(dir_->file("other.pem"), dir_->file("other.key"));
  auto client = proxy_http_client();
  ASSERT_TRUE(client.ok());
  auto post = [&](const std::string& origin) {
    return test::await_task(rt_, (*client)->post(url(origin), "/api/local-proxy/entitlement",
                                                 std::string(64, 'a'), std::nullopt,
                                                 CancellationToken()));
  };
  std::string port = std::to_string(account.port());
  auto named = post("https://localhost:" + port + "/");
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(named->status, 200u);
  EXPECT_EQ(named->body, R"({"account":"over tls","connection":"conn-tls"})");
  for (const std::string& origin : {"https://127.0.0.1:" + port + "/",
                                    "https://localhost:" + std::to_string(other.port()) + "/"}) {
    auto refused = post(origin);
    ASSERT_FALSE(refused.ok()) << origin;
    EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
        << origin << ": " << refused.error().message();
  }

  // The whole plan request over TLS.
  ::setenv(kProxyOriginVariable, ("https://localhost:" + port + "/").c_str(), 1);
  test::TempDir data;
  AppState state = make_app_state(rt_.executor());
  state.setup().data_dir = data.path();
  auto fetched = test::await_task(rt_, fetch_proxy_plan(state, std::string(64, 'a')));
  ::unsetenv(kProxyOriginVariable);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message();
  EXPECT_EQ(fetched->plan.connection, "conn-tls");
  EXPECT_FALSE(fetched->gateway.has_value());
}

}  // namespace
}  // namespace cv
