#include "support/router_namespace.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/spawn.h"

namespace cv::test {

namespace {

std::string script_path() { return std::string(CORVANTIS_SOURCE_DIR) + "/tests/support/router_namespace.sh"; }

// A file that cannot be opened reads as an empty string, so leases() and log() do not tell a
// missing file from an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

socklen_t fill_address(const std::string& address, uint16_t port, sockaddr_storage& ss) {
  if (address.find(':') == std::string::npos) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa->sin_addr);
    return sizeof(sockaddr_in);
  }
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(port);
  ::inet_pton(AF_INET6, address.c_str(), &sa->sin6_addr);
  return sizeof(sockaddr_in6);
}

std::unique_ptr<RouterNamespace> g_router;

Result<std::string> run(const std::vector<std::string>& argv) {
  SpawnOptions o;
  o.argv = argv;
  o.out = StdioSpec::pipe();
  o.err = StdioSpec::pipe();
  auto done = CV_TRY(run_command(o, {}, std::chrono::seconds(30)));
  // The message names only the first two words of the command, but carries both output streams,
  // since tools differ in where they print the reason.
  if (done.status != 0) return Error("`" + argv[0] + " " + (argv.size() > 1 ? argv[1] : "") +
                                     "` failed: " + done.out + done.err);
  return done.out;
}

}  // namespace

RouterNamespace::RouterNamespace() {
  // Process 4321 gets the prefix "cvr4321" and so namespaces such as "cvr4321-lan".
  prefix_ = "cvr" + std::to_string(::getpid());
  dir_ = std::filesystem::temp_directory_path() / ("corvantis-router-" + std::to_string(::getpid()));
}

RouterNamespace::~RouterNamespace() {
  if (created_) (void)script({"down"});
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status RouterNamespace::script(const std::vector<std::string>& args) const {
  // The script takes the action, the prefix and the directory first, then the action's own
  // arguments: {"start", "yes", "yes", "no"} becomes `start cvr4321 DIR yes yes no`. `args` must
  // not be empty, or at(0) throws.
  std::vector<std::string> argv{"bash", script_path(), args.at(0), prefix_, dir_};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  auto r = run(argv);
  if (!r) return std::move(r).error();
  return {};
}

Status RouterNamespace::create(RouterConfig config) {
  // Set before the script runs, so that a setup failing halfway is still taken down by the
  // destructor.
  created_ = true;
  (void)script({"down"});  // leftovers of an earlier process with the same id
  CV_TRY_STATUS(script({"up"}));
  return start(config);
}

Status RouterNamespace::enter_lan() {
  std::string path = "/run/netns/" + prefix_ + "-lan";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + path);
  // setns() changes the calling thread only, which is why this has to run before other threads
  // exist. The thread keeps the namespace after the descriptor is closed.
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc != 0) return errno_error();
  return {};
}

Status RouterNamespace::stop() { return script({"stop"}); }

Status RouterNamespace::start(RouterConfig config) {
  return script({"start", config.upnp ? "yes" : "no", config.natpmp ? "yes" : "no",
                 config.low_ports ? "yes" : "no", std::to_string(config.min_lifetime),
                 std::to_string(config.max_lifetime)});
}

Status RouterNamespace::set_wan_address(const std::string& old_cidr, const std::string& new_cidr) {
  auto r = run_in("rtr", "ip addr del " + old_cidr + " dev wan0 && ip addr add " + new_cidr +
                            " dev wan0 && ip route replace default via 11.22.33.2 || true");
  if (!r) return std::move(r).error();
  return {};
}

int RouterNamespace::socket_in_internet(int domain, int type) const {
  int out = -1;
  std::string path = "/run/netns/" + prefix_ + "-inet";
  // The helper thread changes its own namespace and the caller stays where it is. A socket belongs
  // for life to the namespace it was made in, so the caller can use it after the thread has ended.
  // The join is also what makes the captured references valid.
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWNET) == 0) out = ::socket(domain, type | SOCK_CLOEXEC, 0);
    ::close(fd);
  });
  t.join();
  return out;
}

Result<std::string> RouterNamespace::run_in(const std::string& side, const std::string& command) const {
  return run({"ip", "netns", "exec", prefix_ + "-" + side, "bash", "-c", command});
}

std::string RouterNamespace::leases() const { return slurp(dir_ + "/upnp.leases"); }
std::string RouterNamespace::log() const { return slurp(dir_ + "/miniupnpd.log"); }

bool RouterNamespace::reaches_from_internet(const std::string& address, uint16_t port) const {
  sockaddr_storage ss{};
  socklen_t len = fill_address(address, port, ss);
  int fd = socket_in_internet(ss.ss_family, SOCK_STREAM);
  if (fd < 0) return false;
  // The limit holds for each blocking call: the send timeout bounds connect() and send(), the
  // receive timeout recv().
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
            ::send(fd, "ping", 4, MSG_NOSIGNAL) == 4;
  char buf[4];
  // MSG_WAITALL gathers the four bytes even when they arrive in several segments.
  ok = ok && ::recv(fd, buf, 4, MSG_WAITALL) == 4 && std::string(buf, 4) == "ping";
  ::close(fd);
  return ok;
}

void RouterTestNetwork::SetUp() {
  g_router = std::make_unique<RouterNamespace>();
  Status s = g_router->create();
  // A failed assertion returns from SetUp, so enter_lan() is not tried without namespaces.
  ASSERT_TRUE(s) << s.error().joined();
  s = g_router->enter_lan();
  ASSERT_TRUE(s) << s.error().joined();
}

// Destroys the router here, while the program is still running normally, rather than during static
// destruction.
void RouterTestNetwork::TearDown() { g_router.reset(); }

// Valid only between SetUp and TearDown; outside them g_router is null.
RouterNamespace& RouterTestNetwork::router() { return *g_router; }

EchoListener::EchoListener(const std::string& address, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = fill_address(address, port, ss);
  fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0) << address << ":" << port;
  ::listen(fd_, 8);
  // Connections are served one after another, so a client that connects and sends nothing holds up
  // the next. The loop ends when accept() fails, which the destructor brings about.
  thread_ = std::thread([this] {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[256];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

// The shutdown wakes the thread blocked in accept(); on Linux a close alone would not, and the
// join would hang.
EchoListener::~EchoListener() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

}  // namespace cv::test
