// corvantis-agent: the workload agent. Reads its configuration from the
// environment, runs the start-up sequence and serves until its listener fails.
#include <csignal>
#include <iostream>

#include "common/runtime.h"
#include "config.h"
#include "local_api.h"
#include "server.h"
#include "startup.h"

int main() {
  using namespace cv::agent;
  std::signal(SIGPIPE, SIG_IGN);
  auto config = load_config(process_environment());
  if (!config) {
    std::cerr << config.error().message() << std::endl;
    return 1;
  }
  std::vector<AgentRoute> routes;
  if (config->local_edition()) routes = local_api_routes();
  AgentServer server(*config, std::move(routes));
  StartupHooks hooks;

  cv::Runtime runtime;
  auto done = cv::asio::co_spawn(runtime.executor(), run_agent(server, hooks, runtime.executor()),
                                 cv::asio::use_future);
  cv::Status status = done.get();
  server.log(status.error().joined());
  return 1;
}
