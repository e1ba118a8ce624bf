// Both sides of the HTTPS socket hand-off on this Linux machine, inside a private
// network namespace (the test binds port 443 on loopback as launchd would): the
// service side with a fake launchctl, the helper side with a fake socket activation,
// and the two joined.
#include "macos/socket_handoff.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/limits.h"
#include "common/spawn.h"
#include "host_factory.h"
#include "platform/host_texts.h"
#include "support/fake_program.h"
#include "support/private_network.h"
#include "support/service_fixture.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A listening TCP socket on [address]:443, as launchd makes it for the job.
int bind_443(const char* address) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(443);
  ::inet_pton(AF_INET6, address, &sa.sin6_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

std::string between(const std::string& text, const std::string& before, const std::string& after) {
  size_t b = text.find(before);
  if (b == std::string::npos) return "";
  b += before.size();
  return text.substr(b, text.find(after, b) - b);
}

// Sends one datagram "H" with `fds` as SCM_RIGHTS (none: no control data) to `path`.
bool send_datagram(const std::string& path, const std::vector<int>& fds) {
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::strncpy(to.sun_path, path.c_str(), sizeof to.sun_path - 1);
  char byte = 'H';
  iovec iov{&byte, 1};
  std::vector<char> control(CMSG_SPACE(sizeof(int) * std::max<size_t>(fds.size(), 1)));
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::sendmsg(s, &msg, 0) == 1;
  ::close(s);
  return ok;
}

// A temporary /private/tmp, a fake launchctl that records its calls and copies the
// job file it is given, and a macOS platform over them.
class SocketHandoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(dir_.file("tmp").c_str(), 0700);
    options_.table.programs.private_tmp = dir_.file("tmp");
    options_.table.programs.launchctl = dir_.file("launchctl");
    options_.executable = "/Applications/Corvantis & <Local>.app/corvantis";
    // The activation the helper gets: whatever the test put into `activation_`.
    options_.activate_socket = [this](const std::string& name, std::optional<std::vector<int>>& fds) {
      asked_for_ = name;
      fds = activation_fds_;
      return activation_error_;
    };
    test::write_script(options_.table.programs.launchctl,
                       "echo \"$*\" >> " + dir_.file("launchctl.log") + "\n"
                       "if [ \"$1\" = bootstrap ]; then\n"
                       "  if [ -e " + dir_.file("bootstrap-fails") + " ]; then cat " +
                           dir_.file("bootstrap-fails") + " >&2; exit 5; fi\n"
                       "  cp \"$3\" " + dir_.file("job.plist") + "\n"
                       "fi\n");
    mutable_limits().https_handoff_receive = std::chrono::milliseconds(1500);
    mac_ = make_platform(HostKind::kMacos, options_);
  }
  void TearDown() override { mutable_limits() = Limits{}; }

  // The job file the service bootstrapped, once it is there (waits up to 5 s).
  std::string wait_for_job() {
    for (int i = 0; i < 500; ++i) {
      std::string job = test::read_file(dir_.file("job.plist"));
      if (job.find("</plist>") != std::string::npos) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::string launchctl_log() { return test::read_file(dir_.file("launchctl.log")); }
  bool tmp_is_empty() { return fs::is_empty(dir_.file("tmp")); }

  // Runs the service side for `address` while `launchd` plays launchd once the job
  // file exists (given the job's UUID and its handoff socket path).
  Result<int> exchange(const tcp::endpoint& address,
                       const std::function<void(const std::string& id, const std::string& handoff)>& launchd) {
    std::thread job([&] {
      std::string plist = wait_for_job();
      std::string id = between(plist, "<string>--handoff-https-socket</string><string>", "</string>");
      if (!id.empty()) launchd(id, https_socket_dir(dir_.file("tmp"), id) + "/handoff");
    });
    Result<int> got = mac_->acquire_https_listener(address);
    job.join();
    return got;
  }

  test::TempDir dir_;
  PlatformOptions options_;
  std::shared_ptr<const Platform> mac_;
  std::optional<std::vector<int>> activation_fds_;
  int activation_error_ = 0;
  std::string asked_for_;
};

TEST_F(SocketHandoffTest, TheJobFileIsSevenLines) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(https_socket_plist("/Apps/A & <B>.app/corvantis", id, "2001:db8::5"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\"><dict><key>Label</key><string>dev.corvantis.https."
            "0f8fad5b-d9cb-469f-a165-70867728950e</string>\n"
            "<key>ProgramArguments</key><array><string>/Apps/A &amp; &lt;B&gt;.app/corvantis</string>"
            "<string>--handoff-https-socket</string><string>0f8fad5b-d9cb-469f-a165-70867728950e</string>"
            "</array>\n"
            "<key>RunAtLoad</key><true/><key>LaunchOnlyOnce</key><true/>\n"
            "<key>Sockets</key><dict><key>HTTPS</key><dict><key>SockFamily</key><string>IPv6</string>\n"
            "<key>SockNodeName</key><string>2001:db8::5</string><key>SockServiceName</key>"
            "<string>443</string>\n"
            "<key>SockType</key><string>stream</string></dict></dict></dict></plist>");
  EXPECT_EQ(https_socket_dir("/private/tmp", id), "/private/tmp/corvantis-socket-" + id);
}

// The helper started by launchd (the real helper code, fed by the fake activation)
// hands over the listener launchd bound; the service checks it and cleans up.
TEST_F(SocketHandoffTest, TheHelperHandsTheBoundListenerToTheService) {
  std::string id;
  Status helper;
  Result<int> got = exchange(tcp::endpoint(make_address("::1"), 443), [&](const std::string& job,
                                                                          const std::string&) {
    id = job;
    activation_fds_ = std::vector<int>{bind_443("::1")};
    helper = mac_->handoff_https_socket(job);
  });
  ASSERT_TRUE(helper) << helper.error().joined();
  ASSERT_TRUE(got) << got.error().joined();
  EXPECT_EQ(asked_for_, "HTTPS");
  // The listener: non-blocking, close-on-exec, accepting on [::1]:443.
  EXPECT_TRUE(::fcntl(*got, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*got, F_GETFD) & FD_CLOEXEC);
  int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(443);
  to.sin6_addr = in6addr_loopback;
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ::close(client);
  ::close(*got);
  // The job file as bootstrapped, the escaped executable included; both sides booted
  // the job out; nothing is left in /private/tmp.
  EXPECT_EQ(test::read_file(dir_.file("job.plist")), https_socket_plist(options_.executable, id, "::1"));
  const std::string domain = "gui/" + std::to_string(::geteuid());
  const std::string dir = https_socket_dir(dir_.file("tmp"), id);
  const std::string bootout = "bootout " + domain + "/dev.corvantis.https." + id + "\n";
  EXPECT_EQ(launchctl_log(), "bootstrap " + domain + " " + dir + "/socket.plist\n" + bootout + bootout);
  EXPECT_TRUE(tmp_is_empty());
}

// What the service does with each kind of datagram; every outcome cleans up.
TEST_F(SocketHandoffTest, TheServiceRefusesWhatIsNotTheRequestedListener) {
  struct Case {
    const char* what;
    std::function<std::vector<int>()> descriptors;  // sent with the datagram
    const char* error;                              // "" : the listener is taken
  };
  const std::vector<Case> cases = {
      {"no SCM_RIGHTS", [] { return std::vector<int>{}; }, kNoListenerRightsText},
      {"bound to another address", [] { return std::vector<int>{bind_443("::")}; }, kUnexpectedHttpsAddressText},
      {"a TCP socket that is not IPv6", [] { return std::vector<int>{::socket(AF_INET, SOCK_STREAM, 0)}; },
       kUnexpectedHttpsAddressText},
      {"two descriptors: the first is taken", [] { return std::vector<int>{bind_443("::1"), ::dup(2)}; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir_.file("launchctl.log").c_str());
    ::unlink(dir_.file("job.plist").c_str());
    std::vector<int> sent;
    Result<int> got = exchange(tcp::endpoint(make_address("::1"), 443), [&](const std::string&, const std::string& path) {
      sent = c.descriptors();
      EXPECT_TRUE(send_datagram(path, sent));
    });
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().joined();
      ::close(*got);
    }
    for (int fd : sent) ::close(fd);
    EXPECT_NE(launchctl_log().find("bootout "), std::string::npos);
    EXPECT_TRUE(tmp_is_empty());
  }
}

// Failures before any datagram: nothing is created for a wrong address; after the
// directory exists the job is booted out and the directory removed.
TEST_F(SocketHandoffTest, FailuresBeforeTheDatagramCleanUp) {
  for (auto endpoint : {tcp::endpoint(make_address("127.0.0.1"), 443), tcp::endpoint(make_address("::1"), 8443)}) {
    Result<int> got = mac_->acquire_https_listener(endpoint);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kInvalidHttpsSocketText);
  }
  EXPECT_EQ(launchctl_log(), "");

  // launchctl refuses the job: its trimmed error text.
  std::ofstream(dir_.file("bootstrap-fails")) << "  Bootstrap failed: 5: Input/output error\n";
  Result<int> refused = mac_->acquire_https_listener(tcp::endpoint(make_address("::1"), 443));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Bootstrap failed: 5: Input/output error");
  EXPECT_NE(launchctl_log().find("bootout gui/"), std::string::npos);
  EXPECT_TRUE(tmp_is_empty());
  ::unlink(dir_.file("bootstrap-fails").c_str());

  // An executable path that is not text never reaches launchctl.
  ::unlink(dir_.file("launchctl.log").c_str());
  PlatformOptions bad = options_;
  bad.executable = "/Applications/\xff/corvantis";
  Result<int> invalid = make_platform(HostKind::kMacos, bad)->acquire_https_listener(
      tcp::endpoint(make_address("::1"), 443));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), kInvalidLauncherPathText);
  EXPECT_EQ(launchctl_log().rfind("bootout gui/", 0), 0u) << launchctl_log();
  EXPECT_TRUE(tmp_is_empty());
}

// launchd gives two sockets: the helper closes both and fails; the service, never
// sent anything, gives up after the real 6 s with the system's time-out error.
TEST_F(SocketHandoffTest, TwoSocketsFailTheHelperAndTheServiceTimesOut) {
  mutable_limits() = Limits{};
  std::vector<int> two;
  Status helper;
  auto start = std::chrono::steady_clock::now();
  Result<int> got = exchange(tcp::endpoint(make_address("::1"), 443), [&](const std::string& id, const std::string&) {
    two = {bind_443("::1"), ::dup(2)};
    activation_fds_ = two;
    helper = mac_->handoff_https_socket(id);
  });
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(helper);
  EXPECT_EQ(helper.error().message(), kExpectedOneListenerText);
  for (int fd : two) EXPECT_FALSE(is_open(fd)) << fd;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Resource temporarily unavailable (os error 11)");
  EXPECT_GE(waited, std::chrono::milliseconds(5900));
  EXPECT_LT(waited, std::chrono::milliseconds(9000));
  EXPECT_TRUE(tmp_is_empty());
}

// The helper's own failures; every one still boots its job out.
TEST_F(SocketHandoffTest, TheHelperAlwaysBootsItsJobOut) {
  struct Case {
    const char* what;
    int error;
    std::optional<std::vector<int>> fds;
    bool service_waits;  // the service's socket exists
    std::string message;
  };
  const std::vector<Case> cases = {
      {"outside launchd", ESRCH, std::nullopt, true, kMissingLaunchdSocketText},
      {"no socket list", 0, std::nullopt, true, kMissingLaunchdSocketText},
      {"another launchd error", EPERM, std::nullopt, true, "Operation not permitted (os error 1)"},
      {"an empty list", 0, std::vector<int>{}, true, kExpectedOneListenerText},
      {"nobody waiting", 0, std::vector<int>{-2}, false, "No such file or directory (os error 2)"},
  };
  const std::string id = "9b2d5e0c-4a1f-4c3e-8d7a-0e1f2a3b4c5d";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(dir_.file("launchctl.log").c_str());
    activation_error_ = c.error;
    activation_fds_ = c.fds;
    int listener = -1;
    if (activation_fds_ && !activation_fds_->empty()) activation_fds_ = std::vector<int>{listener = bind_443("::1")};
    Status s = mac_->handoff_https_socket(id);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.message);
    if (listener >= 0) {
      EXPECT_FALSE(is_open(listener));
    }
    EXPECT_EQ(launchctl_log(), "bootout gui/" + std::to_string(::geteuid()) + "/dev.corvantis.https." + id + "\n");
  }

  // The real call on this build, as the executable's own helper mode uses it.
  PlatformOptions real = options_;
  real.activate_socket = nullptr;
  ::unlink(dir_.file("launchctl.log").c_str());
  Status outside = make_platform(HostKind::kMacos, real)->handoff_https_socket(id);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), kMissingLaunchdSocketText);
  EXPECT_NE(launchctl_log().find("bootout"), std::string::npos);
}

// The control data of a received message, built by hand for what a socket here
// cannot carry (rights without a descriptor, or -1).
TEST(HandoffDescriptor, OnlyTheFirstDescriptorOfTheRightsIsKept) {
  struct Case {
    const char* what;
    bool rights;
    std::vector<int> fds;  // kOpen stands for a fresh open descriptor
    const char* error;     // "" : the first is taken
  };
  constexpr int kOpen = -100;
  const std::vector<Case> cases = {
      {"no control data", false, {}, kNoListenerRightsText},
      {"rights without a descriptor", true, {}, kMissingHttpsSocketText},
      {"-1", true, {-1}, kMissingHttpsSocketText},
      {"-1 before an open descriptor", true, {-1, kOpen}, kMissingHttpsSocketText},
      {"one", true, {kOpen}, ""},
      {"three", true, {kOpen, kOpen, kOpen}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds = c.fds;
    for (int& fd : fds)
      if (fd == kOpen) fd = ::open("/dev/null", O_RDONLY);  // without close-on-exec
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    if (c.rights) {
      msg.msg_control = control;
      msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
      cmsghdr* h = CMSG_FIRSTHDR(&msg);
      h->cmsg_level = SOL_SOCKET;
      h->cmsg_type = SCM_RIGHTS;
      h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      if (!fds.empty()) std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
    }
    Result<int> got = take_handoff_descriptor(msg);
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, fds[0]);
      EXPECT_TRUE(::fcntl(*got, F_GETFD) & FD_CLOEXEC);
      ::close(*got);
    }
    for (size_t i = *c.error ? 0 : 1; i < fds.size(); ++i) {
      if (fds[i] >= 0) {
        EXPECT_FALSE(is_open(fds[i])) << "descriptor " << i << " left open";
      }
    }
  }
}

// The executable's own helper mode outside launchd: the message, exit status 1.
TEST(HandoffMode, OutsideLaunchdTheHelperSaysSo) {
  SpawnOptions o;
  o.argv = {CORVANTIS_BIN, "--handoff-https-socket", "9b2d5e0c-4a1f-4c3e-8d7a-0e1f2a3b4c5d"};
  o.in = StdioSpec::null();
  auto out = run_command(o);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 1);
  EXPECT_EQ(out->err, "Error: Missing launchd socket\n");
}

}  // namespace
}  // namespace cv
