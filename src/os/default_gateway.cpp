#include "os/default_gateway.h"

#include "common/os/branch.h"

#if CV_OS_LINUX
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#elif defined(__APPLE__)
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysctl.h>

#include <vector>
#endif

namespace cv {

namespace {
constexpr const char* kNoDefaultRoute = "This machine has no IPv4 default route";
}

#if CV_OS_LINUX

// /proc/net/route lists the calling thread's namespace; fields are hexadecimal in
// host byte order of the kernel (the address bytes as stored, little-endian here).
Result<boost::asio::ip::address_v4> default_gateway_v4() {
  std::ifstream table("/proc/net/route");
  if (!table) return Error("Cannot read the routing table");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags_text;
    if (!(fields >> iface >> destination >> gateway >> flags_text)) continue;
    unsigned long dest = std::strtoul(destination.c_str(), nullptr, 16);
    unsigned long gw = std::strtoul(gateway.c_str(), nullptr, 16);
    unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
    constexpr unsigned long kUp = 0x1, kGateway = 0x2;
    if (dest != 0 || gw == 0 || (flags & (kUp | kGateway)) != (kUp | kGateway)) continue;
    boost::asio::ip::address_v4::bytes_type bytes{
        static_cast<unsigned char>(gw & 0xff), static_cast<unsigned char>((gw >> 8) & 0xff),
        static_cast<unsigned char>((gw >> 16) & 0xff), static_cast<unsigned char>((gw >> 24) & 0xff)};
    return boost::asio::ip::address_v4(bytes);
  }
  return Error(kNoDefaultRoute);
}

#elif defined(__APPLE__)

// The routing socket's dump of gateway routes; each message carries its addresses
// in the order of the RTA_* bits, each padded to a multiple of sizeof(long) (macOS).
Result<boost::asio::ip::address_v4> default_gateway_v4() {
  int mib[] = {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_GATEWAY};
  size_t size = 0;
  if (::sysctl(mib, 6, nullptr, &size, nullptr, 0) != 0) return errno_error();
  std::vector<char> buf(size);
  if (::sysctl(mib, 6, buf.data(), &size, nullptr, 0) != 0) return errno_error();
  auto rounded = [](size_t n) {
    return n == 0 ? sizeof(long) : (1 + ((n - 1) | (sizeof(long) - 1)));
  };
  for (size_t at = 0; at + sizeof(rt_msghdr) <= size;) {
    const auto* msg = reinterpret_cast<const rt_msghdr*>(buf.data() + at);
    if (msg->rtm_msglen == 0) break;
    const char* p = buf.data() + at + sizeof(rt_msghdr);
    const sockaddr* addrs[RTAX_MAX] = {};
    for (int i = 0; i < RTAX_MAX; ++i) {
      if (!(msg->rtm_addrs & (1 << i))) continue;
      addrs[i] = reinterpret_cast<const sockaddr*>(p);
      p += rounded(addrs[i]->sa_len);
    }
    const auto* dst = reinterpret_cast<const sockaddr_in*>(addrs[RTAX_DST]);
    const auto* gw = reinterpret_cast<const sockaddr_in*>(addrs[RTAX_GATEWAY]);
    if (dst && gw && dst->sin_family == AF_INET && gw->sin_family == AF_INET &&
        dst->sin_addr.s_addr == 0) {
      return boost::asio::ip::address_v4(ntohl(gw->sin_addr.s_addr));
    }
    at += msg->rtm_msglen;
  }
  return Error(kNoDefaultRoute);
}

#else

// The portable build on other hosts has no routing-table reader.
Result<boost::asio::ip::address_v4> default_gateway_v4() { return Error(kNoDefaultRoute); }

#endif

}  // namespace cv
