/*
 * Moves the calling thread into a new network namespace and brings up its loopback interface,
 * which starts out down there.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace cv::test {

Status enter_private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return errno_error().context("unshare(CLONE_NEWNET), needs root");
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error().context("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  Status result;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    result = errno_error().context("reading the flags of lo");
  } else {
    // The flags were read first so that adding IFF_UP keeps the others, since SIOCSIFFLAGS writes
    // the whole set.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) result = errno_error().context("bringing lo up");
  }
  ::close(fd);
  return result;
}

}  // namespace cv::test
