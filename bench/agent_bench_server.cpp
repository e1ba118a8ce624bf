// The workload agent's HTTP frame with its project container routes, configured
// from the environment as the agent is, for bench/agent_create_bench.sh: the same
// server, routes, engine client and vault as the agent's executable.
#include <csignal>
#include <iostream>

#include "agent/src/config.h"
#include "agent/src/containers.h"
#include "agent/src/engine/engine_client.h"
#include "agent/src/project_routes.h"
#include "agent/src/secrets.h"
#include "agent/src/server.h"
#include "agent/src/startup.h"
#include "common/runtime.h"

int main() {
  using namespace cv::agent;
  std::signal(SIGPIPE, SIG_IGN);
  auto config = load_config(process_environment());
  if (!config) {
    std::cerr << config.error().message() << std::endl;
    return 1;
  }
  auto vault = SecretVault::open(config->token, config->state_dir);
  if (!vault) {
    std::cerr << vault.error().joined() << std::endl;
    return 1;
  }
  engine::EngineClient engine(config->docker_socket);
  ContainerSettings settings;
  settings.production = config->production;
  settings.publicBindIp = config->public_bind_ip;
  settings.storageRoot = config->storage_root;
  ProjectContainers containers(engine, *vault, settings);

  AgentServer server(*config, project_routes(containers));
  StartupHooks hooks;
  hooks.ensure_network = [&](std::string name) { return containers.ensureNetwork(std::move(name)); };
  hooks.deliver_secrets = [&] { return containers.reconcileSecrets(); };

  cv::Runtime runtime;
  auto done = cv::asio::co_spawn(runtime.executor(), run_agent(server, hooks, runtime.executor()),
                                 cv::asio::use_future);
  cv::Status status = done.get();
  server.log(status.error().joined());
  return 1;
}
