/*
 * Turns on TCP keepalive for a socket and sets its timing through the options the platform
 * defines.
 */
#include "os/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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

}  // namespace cv
