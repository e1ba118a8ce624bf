// corvantis-agent: the workload agent. Reads its configuration from the
// environment, runs the start-up sequence and serves until its listener fails.
#include <csignal>
#include <iostream>

#include "common/runtime.h"
#include "common/detached.h"
#include "archive/archive_routes.h"
#include "archive/git_deploy.h"
#include "archive/volume_archives.h"
#include "config.h"
#include "containers.h"
#include "engine/engine_client.h"
#include "files.h"
#include "local_api.h"
#include "project_routes.h"
#include "secrets.h"
#include "server.h"
#include "startup.h"
#include "streams.h"

int main() {
  using namespace cv::agent;
  std::signal(SIGPIPE, SIG_IGN);
  auto config = load_config(process_environment());
  if (!config) {
    std::cerr << config.error().message() << std::endl;
    return 1;
  }
  LogSink log = stderr_log();
  auto vault = SecretVault::open(config->token, config->state_dir);
  if (!vault) {
    log(vault.error().joined());
    return 1;
  }
  engine::EngineClient engine(config->docker_socket);
  ContainerSettings settings;
  settings.production = config->production;
  settings.publicBindIp = config->public_bind_ip;
  settings.storageRoot = config->storage_root;
  settings.log = log;
  ProjectContainers containers(engine, *vault, settings);
  ProjectFiles files(engine);
  VolumeArchiveOptions archive_options;
  archive_options.backupsDir = config->backups_dir;
  archive_options.log = log;
  VolumeArchives archives(containers, archive_options);
  GitDeployer git(archives, GitDeployOptions{});
  // A stopped project's volume is recovered before its container starts again.
  containers.recover_volume = [&archives](std::string id) { return archives.recover_volume(std::move(id)); };

  std::vector<AgentRoute> routes;
  if (config->local_edition()) routes = local_api_routes();
  for (auto& r : project_routes(containers)) routes.push_back(std::move(r));
  for (auto& r : file_routes(files)) routes.push_back(std::move(r));
  for (auto& r : stream_routes(engine)) routes.push_back(std::move(r));
  for (auto& r : archive_routes(archives, git)) routes.push_back(std::move(r));
  AgentServer server(*config, std::move(routes), log);

  StartupHooks hooks;
  hooks.ensure_network = [&containers](std::string name) { return containers.ensure_network(std::move(name)); };
  hooks.recover = [&archives]() { return archives.recover_volume_operations(); };
  hooks.deliver_secrets = [&containers]() { return containers.reconcile_secrets(); };

  cv::Runtime runtime;
  // The agent's start-up and accept loop run on a strand of their own; every
  // connection gets another.
  auto done = cv::asio::co_spawn(cv::new_strand(runtime.executor()),
                                 run_agent(server, hooks, runtime.executor()), cv::asio::use_future);
  cv::Status status = done.get();
  log(status.error().joined());
  return 1;
}
