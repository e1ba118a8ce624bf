// The outbound source address, in a namespace of this test's own whose interface
// has privacy extensions on and preferred (use_tempaddr=2): the system then picks
// the temporary address for new traffic, and the publication's address must still
// be the stable one.
#include "os/source_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "network/api.h"
#include "support/eventually.h"
#include "support/private_network.h"

namespace cv {
namespace {

[[maybe_unused]] const auto* const kNetwork =
    ::testing::AddGlobalTestEnvironment(new test::PrivateNetwork);

constexpr const char* kStable = "2001:db8:1::5";
constexpr const char* kStableV4 = "192.0.2.10";

void run(const std::string& command) {
  int rc = std::system((command + " 2>&1").c_str());
  ASSERT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "`" << command << "` failed";
}

// What `command` prints.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The temporary global address the kernel made for v0, "" while there is none.
std::string temporary_address() {
  std::string line = output_of("ip -6 -o addr show dev v0 scope global temporary");
  size_t at = line.find("inet6 ");
  if (at == std::string::npos) return "";
  at += 6;
  return line.substr(at, line.find('/', at) - at);
}

// The source address a plain probe socket (no preference of ours) gets.
std::string plain_pick() {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(53);
  ::inet_pton(AF_INET6, "2001:4860:4860::8888", &to.sin6_addr);
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  char text[INET6_ADDRSTRLEN] = "";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    ::inet_ntop(AF_INET6, &local.sin6_addr, text, sizeof text);
  ::close(fd);
  return text;
}

TEST(SourceAddress, IPv6PrefersTheStableAddressOverATemporaryOne) {
  // No route yet: an error, for either family.
  for (bool v6 : {false, true}) EXPECT_FALSE(detect_local_address(v6)) << v6;

  run("ip link add v0 type veth peer name v1");
  run("sysctl -q -w net.ipv6.conf.v0.use_tempaddr=2 net.ipv6.conf.v0.accept_dad=0 "
      "net.ipv6.conf.v1.accept_dad=0");
  run("ip link set v0 up");
  run("ip link set v1 up");
  // A stable address from which the kernel derives temporary ones, as SLAAC would.
  run(std::string("ip -6 addr add ") + kStable + "/64 dev v0 mngtmpaddr nodad");
  run("ip -6 route add default dev v0");
  run(std::string("ip addr add ") + kStableV4 + "/24 dev v0");
  run("ip route add default dev v0");
  ASSERT_TRUE(test::eventually([] { return !temporary_address().empty(); }))
      << output_of("ip -6 addr show dev v0");
  const std::string temporary = temporary_address();
  // The case at hand: left to itself the system picks the temporary address.
  ASSERT_EQ(plain_pick(), temporary) << output_of("ip -6 addr show dev v0");

  auto v6 = detect_local_address(true);
  ASSERT_TRUE(v6) << v6.error().joined();
  EXPECT_EQ(v6->to_string(), kStable) << "temporary: " << temporary;
  auto v4 = detect_local_address(false);
  ASSERT_TRUE(v4) << v4.error().joined();
  EXPECT_EQ(v4->to_string(), kStableV4);
}

}  // namespace
}  // namespace cv
