#include "os/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "common/os/branch.h"

namespace cv {

void enable_tcp_keepalive(int fd) {
  int on = 1;
  // The timing has no effect without keepalive, so a failure ends here; failures of the later
  // calls are ignored and leave the system's values in force.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return;
  int idle = kKeepaliveIdleSeconds;
#if defined(TCP_KEEPIDLE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)  // macOS names the idle time this way
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
#endif
#if defined(TCP_KEEPINTVL)
  int interval = kKeepaliveIntervalSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#endif
#if defined(TCP_KEEPCNT)
  int probes = kKeepaliveProbes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#endif
}

void tune_relayed_socket(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  enable_tcp_keepalive(fd);
}

bool has_relay_tuning(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
#if defined(TCP_KEEPCNT)
  return ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &value, &len) == 0 &&
         value == kKeepaliveProbes;
#else
  return ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len) == 0 && value != 0;
#endif
}

bool tune_relay_listener(int fd) {
  tune_relayed_socket(fd);
  // Other hosts may copy only some of them (which ones differs between the BSDs);
  // their connections are tuned one by one.
  return CV_OS_LINUX != 0;
}

}  // namespace cv
