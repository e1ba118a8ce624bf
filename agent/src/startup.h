// The agent's start-up sequence: make sure the shared workload network exists
// (a failure is only logged), recover interrupted work (a failure ends the start),
// listen, deliver stored secrets at once and then every 10 seconds, and serve.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "common/http_server.h"
#include "common/limits.h"
#include "common/result.h"
#include "server.h"

namespace cv::agent {

// The work the start-up sequence runs, filled in from the container and archive
// modules by the executable and from fakes by tests. Unset hooks are skipped.
struct StartupHooks {
  std::function<Task<Status>(std::string network)> ensure_network;
  std::function<Task<Status>()> recover;
  std::function<Task<void>()> deliver_secrets;
  std::chrono::milliseconds secret_interval = limits().secret_delivery;
};

// Binds a listener on host:port (port 0: any free port), close-on-exec.
Result<http::tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& host,
                                          uint16_t port);

// Runs the sequence up to listening and calls `listening` with the bound port; then
// serves until the listener fails. Returns the failure that ended the start (a
// recovery or listen failure) or the listener's end.
Task<Status> run_agent(AgentServer& server, StartupHooks hooks, asio::any_io_executor workers,
                       std::function<void(uint16_t port)> listening = nullptr);

}  // namespace cv::agent
