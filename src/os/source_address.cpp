#include "os/source_address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "common/os/branch.h"
#include "common/os/descriptors.h"

#if CV_OS_LINUX
// After netinet/in.h, whose definitions the kernel header then leaves alone; glibc's
// own headers name IPV6_ADDR_PREFERENCES but not its values.
#include <linux/in6.h>
#elif defined(__APPLE__)
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet6/in6_var.h>
#include <sys/ioctl.h>

#include <optional>
#endif

namespace cv::os {

namespace ip = boost::asio::ip;

namespace {

// Closes the descriptor when the scope ends.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

ip::address from_sockaddr(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, 16);
    return ip::address(ip::address_v6(b));
  }
  ip::address_v4::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, 4);
  return ip::address(ip::address_v4(b));
}

#if defined(__APPLE__) && !CV_OS_LINUX

// The flags of `addr` on interface `name` (IN6_IFF_*), nullopt when they cannot be read.
std::optional<int> address_flags(int sock, const char* name, const sockaddr_in6& addr) {
  in6_ifreq req;
  std::memset(&req, 0, sizeof req);
  std::strncpy(req.ifr_name, name, sizeof req.ifr_name - 1);
  req.ifr_ifru.ifru_addr = addr;
  if (::ioctl(sock, SIOCGIFAFLAG_IN6, &req) != 0) return std::nullopt;
  return req.ifr_ifru.ifru_flags6;
}

bool same_address(const sockaddr* a, const in6_addr& b) {
  return a && a->sa_family == AF_INET6 &&
         std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, &b, sizeof b) == 0;
}

// Whether `a` and `b` agree on every bit that `mask` (an IPv6 netmask) sets.
bool same_prefix(const in6_addr& a, const in6_addr& b, const sockaddr* mask) {
  if (!mask || mask->sa_family != AF_INET6) return false;
  const auto& m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr;
  for (int i = 0; i < 16; ++i)
    if ((a.s6_addr[i] & m.s6_addr[i]) != (b.s6_addr[i] & m.s6_addr[i])) return false;
  return true;
}

// macOS prefers temporary addresses and has no socket option to say otherwise: when
// the pick is temporary, the address of the same interface and prefix that is not
// temporary (nor deprecated, tentative, optimistic, duplicated, detached or anycast)
// replaces it.
// Anything that cannot be read keeps the system's pick.
void prefer_stable(sockaddr_in6& chosen) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  Fd sock{open_socket(AF_INET6, SOCK_DGRAM, 0)};
  const ifaddrs* own = nullptr;
  for (const ifaddrs* i = list; i && sock.fd >= 0; i = i->ifa_next)
    if (same_address(i->ifa_addr, chosen.sin6_addr)) {
      own = i;
      break;
    }
  std::optional<int> flags;
  if (own) flags = address_flags(sock.fd, own->ifa_name, chosen);
  if (flags && (*flags & IN6_IFF_TEMPORARY)) {
    int unfit = IN6_IFF_TEMPORARY | IN6_IFF_DEPRECATED | IN6_IFF_TENTATIVE |
                IN6_IFF_DUPLICATED | IN6_IFF_DETACHED | IN6_IFF_ANYCAST;
#ifdef IN6_IFF_OPTIMISTIC
    unfit |= IN6_IFF_OPTIMISTIC;  // still being checked for duplicates
#endif
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET6 ||
          std::strcmp(i->ifa_name, own->ifa_name) != 0 || same_address(i->ifa_addr, chosen.sin6_addr))
        continue;
      const auto& candidate = *reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      if (!same_prefix(candidate.sin6_addr, chosen.sin6_addr, i->ifa_netmask)) continue;
      std::optional<int> f = address_flags(sock.fd, i->ifa_name, candidate);
      if (f && !(*f & unfit)) {
        chosen.sin6_addr = candidate.sin6_addr;
        break;
      }
    }
  }
  ::freeifaddrs(list);
}

#endif

}  // namespace

Result<ip::address> source_address_towards(const ip::address& destination, uint16_t port) {
  const bool v6 = destination.is_v6();
  Fd sock{open_socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)};
  if (sock.fd < 0) return errno_error();
  sockaddr_storage target{};
  socklen_t len;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&target);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    auto bytes = destination.to_v6().to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    len = sizeof(sockaddr_in6);
#if CV_OS_LINUX
    // Best effort: a kernel without the option keeps its own pick.
    int prefer = IPV6_PREFER_SRC_PUBLIC;
    (void)::setsockopt(sock.fd, IPPROTO_IPV6, IPV6_ADDR_PREFERENCES, &prefer, sizeof prefer);
#endif
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&target);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    auto bytes = destination.to_v4().to_bytes();
    std::memcpy(&sa->sin_addr, bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  // Connecting a UDP socket sends nothing: the system only picks the route and the
  // source address.
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::connect(sock.fd, reinterpret_cast<sockaddr*>(&target), len) != 0 ||
      ::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0)
    return errno_error();
#if defined(__APPLE__) && !CV_OS_LINUX
  if (v6) prefer_stable(*reinterpret_cast<sockaddr_in6*>(&local));
#endif
  return from_sockaddr(local);
}

}  // namespace cv::os
