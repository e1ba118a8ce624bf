#include "support/public_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/private_network.h"

namespace cv::test {

Status enter_public_test_network() {
  CV_TRY_STATUS(enter_private_network());
  const std::vector<std::string> commands = {
      "ip addr add 198.51.100.20/32 dev lo",
      "ip addr add 203.0.113.9/32 dev lo",
      "ip addr add 192.0.2.7/32 dev lo",
      "ip -6 addr add 2001:db8::5/128 dev lo nodad",
      "ip route add default dev lo src 198.51.100.20",
      "ip -6 route add default dev lo src 2001:db8::5",
  };
  for (const auto& c : commands) {
    // No thread exists yet, so a plain shell child is safe; it shares our namespace.
    int rc = std::system((c + " 2>&1").c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) != 0)
      return Error("`" + c + "` failed (is iproute2 installed?)");
  }
  return {};
}

bool public_port_free(uint16_t port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  // A relayed connection closed by the listener's side leaves the port in TIME_WAIT,
  // which a plain bind counts as taken; only a live socket must count.
  const bool stream = type == SOCK_STREAM;
  int one = 1;
  if (stream) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, kHostPublicV4, &sa.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            (!stream || ::listen(fd, 1) == 0);
  ::close(fd);
  return ok;
}

}  // namespace cv::test
