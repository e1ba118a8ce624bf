// Activation of an IPv6 dashboard on port 443 by a service without the right to bind
// it: inside a private namespace, with CAP_NET_BIND_SERVICE dropped before any thread
// exists, the bind fails with permission denied and a macOS platform gets the
// listener from a fake launchctl that binds [address]:443 itself (as launchd does,
// and as root) and sends it back as the helper would.
#include "network/activation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/crypto.h"
#include "common/limits.h"
#include "edge/edge_options.h"
#include "host_factory.h"
#include "network/api.h"
#include "network/status.h"
#include "store/database.h"
#include "store/publications.h"
#include "support/await_task.h"
#include "support/eventually.h"
#include "support/fake_edge.h"
#include "support/fake_program.h"
#include "support/public_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

// The namespace, then the capability dropped from this (still only) thread, so every
// thread made later binds as an unprivileged service would.
class UnprivilegedPublicNetwork : public test::PublicTestNetwork {
 public:
  void SetUp() override {
    test::PublicTestNetwork::SetUp();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    const unsigned bit = 1u << (CAP_NET_BIND_SERVICE % 32);
    data[CAP_NET_BIND_SERVICE / 32].effective &= ~bit;
    data[CAP_NET_BIND_SERVICE / 32].permitted &= ~bit;
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  }
};

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new UnprivilegedPublicNetwork);

// Whether a client from the host's IPv6 address reaches something on [address]:443.
bool connects_to_443(const char* address) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(443);
  ::inet_pton(AF_INET6, address, &to.sin6_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return ok;
}

class ActivationHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_database(dir.path()));
    ::mkdir(dir.file("tls").c_str(), 0700);
    test::install_fake_edge(dir.file("tls/caddy"));
    mutable_edge_test_options().worker_program = CORVANTIS_BIN;
    ::mkdir(dir.file("tmp").c_str(), 0700);
    options.table.programs.private_tmp = dir.file("tmp");
    options.table.programs.launchctl = dir.file("launchctl");
    options.executable = "/Applications/Corvantis Local.app/Contents/MacOS/corvantis";
    test::write_script(options.table.programs.launchctl,
                       std::string("exec python3 ") + CORVANTIS_SOURCE_DIR + "/tests/support/fake_launchd.py " +
                           dir.file("launchctl.log") + " \"$@\"\n");
    state.setup().data_dir = dir.path();
    state.setup().edge_key = std::string(64, 'e');
  }
  void TearDown() override {
    rt.stop();
    mutable_edge_test_options() = EdgeTestOptions{};
  }

  Rule dashboard() {
    Rule r;
    r.kind = "dashboard";
    r.target = kEdgeInternalPort;
    r.listen = 443;
    r.external = 443;
    r.protocol = "tcp";
    r.hostname = "example.com";
    r.ipv6 = true;
    r.bind = test::kHostPublicV6;
    return r;
  }
  Status activate(HostKind kind, const std::string& id, const Rule& r) {
    state.setup().platform = make_platform(kind, options);
    EXPECT_TRUE(test::await_task(rt, store_publication(state, id, r)));
    return test::await_task(rt, activate_publication(state, id, r));
  }
  std::string launchctl_log() { return test::read_file(dir.file("launchctl.log")); }

  Runtime rt;
  test::TempDir dir;
  AppState state = make_app_state(rt.executor());
  PlatformOptions options;
};

TEST_F(ActivationHandoffTest, TheServiceCannotBindPort443Itself) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(443);
  ::inet_pton(AF_INET6, test::kHostPublicV6, &sa.sin6_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), -1);
  EXPECT_EQ(errno, EACCES);
  ::close(fd);
}

TEST_F(ActivationHandoffTest, LaunchdBindsTheIpv6DashboardListener) {
  Rule r = dashboard();
  std::string id = uuid_v4();
  Status active = activate(HostKind::kMacos, id, r);
  ASSERT_TRUE(active) << active.error().joined();
  EXPECT_TRUE(connects_to_443(test::kHostPublicV6));
  std::string log = launchctl_log();
  EXPECT_EQ(log.rfind("bootstrap gui/" + std::to_string(::geteuid()) + " " + dir.file("tmp/corvantis-socket-"), 0),
            0u) << log;
  EXPECT_NE(log.find("\nbootout gui/"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));

  // Retiring the publication closes the handed-over listener.
  Status retired = test::await_task(rt, retire_publication(state, id, r));
  ASSERT_TRUE(retired) << retired.error().joined();
  EXPECT_TRUE(test::eventually([] { return !connects_to_443(test::kHostPublicV6); }));
}

// Where the hand-off is not taken, or fails, the bind failure is the activation's.
TEST_F(ActivationHandoffTest, WithoutAHandOffThePermissionFailureStands) {
  struct Case {
    const char* what;
    HostKind kind;
    bool bootstrap_fails;
    const char* cause;
    bool launchctl_ran;
  };
  const std::vector<Case> cases = {
      {"a host without launchd", HostKind::kLinux, false, "Permission denied (os error 13)", false},
      {"launchctl refuses the job", HostKind::kMacos, true, "Bootstrap failed: 125: Domain does not support specified action", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir.file("launchctl.log").c_str());
    if (c.bootstrap_fails)
      std::ofstream(dir.file("bootstrap-fails")) << "Bootstrap failed: 125: Domain does not support specified action\n";
    Status active = activate(c.kind, uuid_v4(), dashboard());
    ASSERT_FALSE(active);
    EXPECT_EQ(active.error().message(), kBindFailedText);
    ASSERT_GE(active.error().chain().size(), 2u);
    EXPECT_EQ(active.error().chain()[1], c.cause);
    EXPECT_EQ(!launchctl_log().empty(), c.launchctl_ran);
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));
    EXPECT_FALSE(connects_to_443(test::kHostPublicV6));
    ::unlink(dir.file("bootstrap-fails").c_str());
  }
}

}  // namespace
}  // namespace cv
