// The `--handoff-https-socket ID` mode, started by launchd for the service's one-shot
// hand-off job: this host's platform passes the socket on.
#include "host_factory.h"
#include "modes.h"

namespace cv {

Status run_handoff_https_socket(const std::string& socket_id) {
  return make_host_platform()->handoff_https_socket(socket_id);
}

}  // namespace cv
