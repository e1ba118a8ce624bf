// The HTTPS edge with a fake edge program (tests/support/fake_edge.h): the runtime's
// installation from a loopback-served archive, the worker's start and stop, the
// worker mode's exits, the relay's PROXY line through activation, the monitor's
// certificate probe, and the worker's end when the service is killed. Runs in a
// namespace of its own (the edge's port is fixed) whose loopback carries the
// documentation addresses.
#include "edge/https_edge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/crypto.h"
#include "common/limits.h"
#include "common/spawn.h"
#include "edge/caddy_config.h"
#include "edge/edge_options.h"
#include "edge/https_runtime.h"
#include "network/activation.h"
#include "network/api.h"
#include "network/status.h"
#include "runtime/download.h"
#include "host_factory.h"
#include "store/database.h"
#include "store/publications.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/fake_edge.h"
#include "support/public_network.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PublicTestNetwork);

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kEdgeKey(64, 'e');

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

using test::eventually;

// A TCP client from `source` to destination:port; sends `text` and reads as many
// bytes back ("" when nothing came).
std::string echo_from(const char* source, const char* destination, uint16_t port,
                      const std::string& text) {
  bool v6 = std::string(destination).find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&src);
    auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
    s->sin6_family = d->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, source, &s->sin6_addr);
    ::inet_pton(AF_INET6, destination, &d->sin6_addr);
    d->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&src);
    auto* d = reinterpret_cast<sockaddr_in*>(&dst);
    s->sin_family = d->sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &s->sin_addr);
    ::inet_pton(AF_INET, destination, &d->sin_addr);
    d->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  }
  std::string out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) == 0) {
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len);
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    char buf[256];
    while (out.size() < text.size()) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    uint16_t client_port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
    out += "|" + std::to_string(client_port);
  }
  ::close(fd);
  return out;
}

class HttpsEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_digest = test::make_fake_edge_archive(staging.file("caddy.tar.gz"));
    archive = test::read_file(staging.file("caddy.tar.gz"));
    server = std::make_unique<test::ScriptedHttpServer>([this](const test::ScriptedRequest&) {
      test::ScriptedResponse r;
      r.body = served.empty() ? archive : served;
      return r;
    });
    options.table.releases.caddy = {server->url("/caddy_2.11.9.tar.gz"), archive_digest};
    mutable_edge_test_options().worker_program = CORVANTIS_BIN;
    use_data_dir(dir.path());
    state.http_client = HttpClient::build().value();
  }
  void TearDown() override {
    rt.stop();
        mutable_edge_test_options() = EdgeTestOptions{};
    mutable_limits() = Limits{};
  }

  void use_data_dir(const std::string& path) {
    ServiceContext& ctx = state.setup();
    ctx.data_dir = path;
    ctx.edge_key = kEdgeKey;
    ctx.port = 18741;
  }
  Result<std::shared_ptr<HttpsWorker>> start(const std::string& host,
                                             std::vector<std::string> sources = {}) {
    state.setup().platform = make_platform(HostKind::kLinux, options);
    return test::await_task(rt, ensure_https_edge(state, host, std::move(sources)));
  }
  void stop(std::shared_ptr<HttpsWorker> worker) {
    test::await_task(rt, stop_https_worker(std::move(worker)));
  }

  Runtime rt;
  test::TempDir dir;
  test::TempDir staging;
  AppState state = make_app_state(rt.executor());
  PlatformOptions options;  // the release table points at the loopback server
  std::string archive, archive_digest;
  std::string served;  // when set, served instead of the archive
  std::unique_ptr<test::ScriptedHttpServer> server;
};

// Each case on a fresh data directory: what the runtime installation fetches,
// unpacks and reports, and whether the worker runs Caddy with the written
// configuration.
TEST_F(HttpsEdgeTest, InstallsTheRuntimeOnceAndStartsTheWorker) {
  const std::string name = options.table.releases.caddy_archive_name;
  // Room for the fake (a Python program) to start and exit on a loaded machine, so
  // that "exits at once" is seen as such.
  mutable_limits().edge_start_check = 1500ms;
  struct Case {
    const char* what;
    std::function<void(const std::string& data)> prepare;
    const char* host;
    const char* error;  // "" when the edge starts
    size_t downloads;
    bool unpacked;      // tls/caddy exists afterwards
  };
  const std::vector<Case> cases = {
      {"nothing there: download, verify, unpack", [](const std::string&) {}, "example.com", "", 1,
       true},
      {"runtime present: no download, no tar",
       [&](const std::string& d) {
         ::mkdir((d + "/tls").c_str(), 0700);
         test::install_fake_edge(d + "/tls/caddy");
         options.table.releases.caddy.url = "http://127.0.0.1:1/unreachable";
       },
       "1.2.3.4", "", 0, true},  // an IP host: only written into the configuration
      {"archive present with its digest: unpacked, not fetched",
       [&](const std::string& d) { fs::copy_file(staging.file("caddy.tar.gz"), d + "/" + name); },
       "example.com", "", 0, true},
      {"wrong digest",
       [&](const std::string&) { options.table.releases.caddy.sha256 = sha256_hex("another archive"); },
       "example.com", kDownloadIntegrityMessage, 1, false},
      {"tar fails",
       [&](const std::string&) {
         served = "not a tar archive";
         options.table.releases.caddy.sha256 = sha256_hex(served);
       },
       "example.com", kEdgeUnpackFailedText, 1, false},
      {"Caddy exits at once", [](const std::string& d) { test::fake_edge_exits(d, 3); },
       "example.com", kEdgeStartFailedText, 1, true},
      {"not a public host", [](const std::string&) {}, "localhost", kEdgeHostText, 0, false},
      {"private address", [](const std::string&) {}, "192.168.1.20", kEdgeHostText, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    use_data_dir(data.path());
    options.table.releases.caddy = {server->url("/caddy_2.11.9.tar.gz"), archive_digest};
    served.clear();
    c.prepare(data.path());
    size_t before = server->request_count();

    auto worker = start(c.host);
    EXPECT_EQ(server->request_count() - before, c.downloads);
    EXPECT_EQ(exists(data.file("tls/caddy")), c.unpacked);
    if (*c.error) {
      ASSERT_FALSE(worker);
      EXPECT_EQ(worker.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(worker) << worker.error().joined();
    EdgeConfigInput input{c.host, 18741, data.path(), {}, kEdgeKey, options.table.releases.acme_directory};
    EXPECT_EQ(test::read_file(data.file("tls/caddy.json")), caddy_config_text(input).value());
    // The worker counts as started while the fake may still be starting itself.
    ASSERT_TRUE(eventually([&] { return !test::fake_edge_lines(data.path(), "start ").empty(); }));
    auto starts = test::fake_edge_lines(data.path(), "start ");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_NE(starts[0].find(" args=run --config " + data.path() + "/tls/caddy.json"),
              std::string::npos)
        << starts[0];
    pid_t caddy = test::fake_edge_pid(data.path());
    pid_t worker_pid = test::fake_edge_parent(data.path());
    EXPECT_NE(worker_pid, ::getpid());  // a worker process sits between us and Caddy

    stop(*worker);
    EXPECT_TRUE(test::process_gone_within(caddy, 5));
    EXPECT_TRUE(test::process_gone_within(worker_pid, 5));
    EXPECT_TRUE(https_worker_exited(**worker).value());
  }
}

// The worker mode on its own: its exit follows Caddy's, and a closed input stops
// Caddy and ends it with 0.
TEST_F(HttpsEdgeTest, WorkerModeFollowsCaddyAndItsInput) {
  struct Case {
    const char* what;
    int fake_exit;  // -1: the fake keeps running
    bool close_input;
    bool kill_caddy;
    int status;
  };
  const std::vector<Case> cases = {
      {"Caddy exits with 7", 7, false, false, 7},
      {"input closed", -1, true, false, 0},
      {"Caddy ended by a signal", -1, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir data;
    ::mkdir(data.file("tls").c_str(), 0700);
    test::install_fake_edge(data.file("tls/caddy"));
    if (c.fake_exit >= 0) test::fake_edge_exits(data.path(), c.fake_exit);
    SpawnOptions o;
    o.argv = {CORVANTIS_BIN, "--https-worker", "--data-dir", data.path()};
    o.in = StdioSpec::pipe();
    auto child = spawn(o);
    ASSERT_TRUE(child);
    ASSERT_TRUE(eventually([&] { return test::fake_edge_pid(data.path()) > 0; }));
    pid_t caddy = test::fake_edge_pid(data.path());
    if (c.fake_exit < 0) {
      EXPECT_FALSE(child->exits_within(300ms)) << "the worker waits while both are alive";
    }
    if (c.close_input) child->close_stdin();
    if (c.kill_caddy && caddy > 0) ::kill(caddy, SIGKILL);
    ASSERT_TRUE(child->exits_within(5s));
    EXPECT_EQ(child->wait_blocking().value(), c.status);
    EXPECT_TRUE(test::process_gone_within(caddy, 5));
  }
}

class EdgeActivationTest : public HttpsEdgeTest {
 protected:
  void SetUp() override {
    HttpsEdgeTest::SetUp();
    ASSERT_TRUE(init_database(dir.path()));
    ::mkdir(dir.file("tls").c_str(), 0700);
    test::install_fake_edge(dir.file("tls/caddy"));
  }
  Rule dashboard(bool ipv6) {
    Rule r;
    r.kind = "dashboard";
    r.target = kEdgeInternalPort;
    r.listen = ipv6 ? 443 : 40443;
    r.external = 443;
    r.protocol = "tcp";
    r.hostname = "example.com";
    r.ipv6 = ipv6;
    r.bind = ipv6 ? test::kHostPublicV6 : test::kHostPublicV4;
    return r;
  }
  std::shared_ptr<RunningPublication> activate(const std::string& id, const Rule& r) {
    EXPECT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    Status s = test::await_task(rt, activate_publication(state, id, r));
    EXPECT_TRUE(s) << s.error().joined();
    return test::await_task(rt, [](AppState st, std::string id) -> Task<std::shared_ptr<RunningPublication>> {
      auto guard = co_await st.running_publications->lock.lock();
      auto it = st.running_publications->entries.find(id);
      co_return it == st.running_publications->entries.end() ? nullptr : it->second;
    }(state, id));
  }
  void retire(const std::string& id, const Rule& r) {
    Status s = test::await_task(rt, retire_publication(state, id, r));
    EXPECT_TRUE(s) << s.error().joined();
  }
};

// The relay's exact PROXY line reaches the edge first, for IPv4 and IPv6 clients,
// and every connection to the edge (relay and probe) comes from 127.0.0.1.
TEST_F(EdgeActivationTest, RelayPutsTheClientsProxyLineFirst) {
  struct Case {
    bool ipv6;
    const char* client;
    std::string expected;  // the line without its port numbers' client part
  };
  const std::vector<Case> cases = {
      {false, test::kAllowedClient, "PROXY TCP4 192.0.2.7 198.51.100.20 "},
      {true, test::kHostPublicV6, "PROXY TCP6 2001:db8::5 2001:db8::5 "},
  };
  // The edge may still be starting when the monitor's first pass probes it; a later
  // pass then finds it.
  mutable_limits().publication_monitor = 200ms;
  pid_t previous = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Rule r = dashboard(c.ipv6);
    std::string id = uuid_v4();
    auto entry = activate(id, r);
    ASSERT_TRUE(entry);
    // The record still names the previous case's fake: wait for this one, listening.
    ASSERT_TRUE(eventually([&] {
      pid_t pid = test::fake_edge_pid(dir.path());
      return pid > 0 && pid != previous && test::fake_edge_listening(dir.path(), pid);
    }));
    pid_t caddy = test::fake_edge_pid(dir.path());
    previous = caddy;

    std::string got = echo_from(c.client, r.bind.c_str(), r.listen, "ping");
    ASSERT_EQ(got.substr(0, 5), "ping|");
    std::string line = "proxy " + c.expected + got.substr(5) + " " + std::to_string(r.listen);
    EXPECT_TRUE(eventually([&] {
      auto lines = test::fake_edge_lines(dir.path(), "proxy ");
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    })) << line;
    // The monitor's first pass probed the edge as a client at 127.0.0.1.
    EXPECT_TRUE(eventually([&] {
      for (auto& l : test::fake_edge_lines(dir.path(), "proxy PROXY TCP4 127.0.0.1 127.0.0.1 "))
        if (l.ends_with(" 18743")) return true;
      return false;
    }));
    EXPECT_TRUE(test::fake_edge_lines(dir.path(), "untrusted-peer").empty());
    EXPECT_TRUE(test::fake_edge_lines(dir.path(), "no-proxy-line").empty());

    retire(id, r);
    EXPECT_TRUE(test::process_gone_within(caddy, 5));
    EXPECT_EQ(entry->status->get("host"), kStatusClosed);
  }
}

// The monitor's probe: trusted, then awaiting when the certificate no longer
// verifies, then the worker's end closes the publication.
TEST_F(EdgeActivationTest, CertificateProbeReportsWhatTheEdgePresents) {
  mutable_limits().publication_monitor = 200ms;
  test::TempDir certs, other;
  test::make_test_certificates(certs.path(), {"example.com"});
  test::make_test_certificates(other.path(), {"example.com"});
  test::fake_edge_serves_tls(dir.path(), certs.file("leaf.pem"), certs.file("leaf.key"));
  std::string roots = certs.file("roots.pem");
  fs::copy_file(certs.file("ca.pem"), roots);
  mutable_edge_test_options().probe_roots = roots;

  Rule r = dashboard(false);
  auto entry = activate(uuid_v4(), r);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(eventually([&] { return entry->status->get("tls") == "Trusted HTTPS on example.com"; }))
      << entry->status->get("tls");
  // Another authority's root only: the same certificate is no longer trusted.
  fs::copy_file(other.file("ca.pem"), roots, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(eventually([&] { return entry->status->get("tls") == kStatusAwaitingCertificate; }))
      << entry->status->get("tls");

  pid_t caddy = test::fake_edge_pid(dir.path());
  ASSERT_GT(caddy, 0);  // never kill(-1)
  ::kill(caddy, SIGKILL);
  EXPECT_TRUE(eventually([&] { return entry->status->get("host") == kStatusClosed; }));
  EXPECT_EQ(entry->status->get("tls"), kStatusHttpsStopped);
  EXPECT_TRUE(test::process_gone_within(test::fake_edge_parent(dir.path()), 5));
}

// Through the real service: killing it (SIGKILL, no clean-up of its own) closes the
// worker's input, so the worker stops Caddy and ends.
TEST(HttpsEdgeServiceTest, KillingTheServiceStopsTheEdge) {
  auto svc = test::Service::start();
  ASSERT_TRUE(svc);
  std::string owner = test::insert_user(svc->data_dir(), "owner", true);
  test::Headers auth = {{"authorization", "Bearer " + test::insert_session(svc->data_dir(), owner)}};
  ::mkdir((svc->data_dir() + "/tls").c_str(), 0700);
  test::install_fake_edge(svc->data_dir() + "/tls/caddy");
  auto r = svc->request("POST", "/api/network",
                        R"({"kind":"dashboard","target":18743,"listen":40443,"external":443,)"
                        R"("protocol":"tcp","automatic":false,"firewall":false,"hostname":"example.com"})",
                        auth);
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(eventually([&] { return test::fake_edge_pid(svc->data_dir()) > 0; }));
  pid_t caddy = test::fake_edge_pid(svc->data_dir());
  pid_t worker = test::fake_edge_parent(svc->data_dir());
  ASSERT_GT(caddy, 0);
  EXPECT_EQ(echo_from(test::kAllowedClient, test::kHostPublicV4, 40443, "ping").substr(0, 5), "ping|");
  EXPECT_FALSE(test::process_gone_within(caddy, 0));

  svc->kill();
  EXPECT_TRUE(test::process_gone_within(caddy, 5));
  EXPECT_TRUE(test::process_gone_within(worker, 5));
}

}  // namespace
}  // namespace cv
