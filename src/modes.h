// The commands and helper modes other than `serve`, as the command line dispatches
// them. Each returns the process's result.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace cv {

// `open` / `link`: finds the service on the dashboard port (or starts it) and opens
// the dashboard in the browser, or prints its link when `link` is true.
Status run_open_or_link(const std::string& data_dir, uint16_t port, bool link);
// `recover`: resets the owner's password from a root shell.
Status run_recover(const std::string& data_dir);
// `--https-worker`: runs the HTTPS edge program for the service until the service
// closes the worker's standard input; gives the exit status the process must end with
// (Caddy's own when Caddy ended first).
Result<int> run_https_worker(const std::string& data_dir);
// `--handoff-https-socket ID`: passes the activated port-443 socket to the service.
Status run_handoff_https_socket(const std::string& socket_id);

}  // namespace cv
