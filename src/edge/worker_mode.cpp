// The HTTPS worker mode: runs Caddy for the service until the service closes the
// worker's standard input (or ends, which closes it too), so that the edge never
// outlives the service.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/spawn.h"
#include "modes.h"

namespace cv {

Result<int> run_https_worker(const std::string& data_dir) {
  SpawnOptions o;
  o.argv = {data_dir + "/tls/caddy", "run", "--config", data_dir + "/tls/caddy.json"};
  o.in = StdioSpec::null();
  Child caddy = CV_TRY(spawn(o));

  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {caddy.exit_fd(), POLLIN, 0}};
    // Without an exit descriptor the exit is looked at between short waits.
    int ready = ::poll(fds, caddy.exit_fd() >= 0 ? 2 : 1, caddy.exit_fd() >= 0 ? -1 : 200);
    if (ready < 0 && errno != EINTR) {
      // Neither wait can be kept up: the edge must not run unwatched.
      caddy.kill(SIGKILL);
      (void)caddy.wait_blocking();
      return errno_error();
    }
    if (caddy.exits_within(std::chrono::milliseconds(0))) {
      int status = CV_TRY(caddy.wait_blocking());
      // 128 + n means a signal ended it: Caddy gave no exit code of its own.
      return status > 128 ? 1 : status;
    }
    if (ready > 0 && fds[0].revents != 0) {
      // End of file, data or an error on our input: the service wants the edge gone.
      caddy.kill(SIGKILL);
      CV_TRY(caddy.wait_blocking());
      return 0;
    }
  }
}

}  // namespace cv
