#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace cv::test {

Status enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return errno_error().context("unshare(CLONE_NEWNET), needs root");
  // The range is per namespace. Ephemeral ports (the gateway stand-in's port 0, every
  // client socket) stay above the fixed ports tests bind, so a client connection that
  // happens to get 41000 can never make a test's own bind of 41000 fail.
  {
    std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range << kEphemeralFirst << ' ' << kEphemeralLast << '\n';
    if (!range.flush()) return Error("narrowing the namespace's ephemeral port range");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error().context("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  Status result;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    result = errno_error().context("reading the flags of lo");
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) result = errno_error().context("bringing lo up");
  }
  ::close(fd);
  return result;
}

}  // namespace cv::test
