/*
 * Starts, stops, restarts and destroys a project's containers through the engine client, using
 * names derived from a validated project id. Stop and destroy count a 404 as done, so both can be
 * repeated after a partial failure. Secrets are delivered after the start because delivery runs a
 * command inside the running container.
 */
#include "containers.h"

#include "containers/container_facts.h"
#include "engine/engine_client.h"
#include "secrets.h"

namespace cv::agent {

using engine::Verb;
using namespace containers;

namespace {

constexpr int kStopGraceSeconds = 10;

}  // namespace

Task<Status> ProjectContainers::start_project(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  const std::string name = container_name(id);
  auto inspected = co_await engine_.call_json(Verb::get, "/containers/" + name + "/json");
  if (!inspected.ok()) co_return std::move(inspected).error();
  const bool secrets = label_of(*inspected, kLabelSecrets) == "true";
  // A running container skips recovery and start but still gets its secrets, so a repeated start
  // also retries a failed delivery.
  if (!bool_at(*inspected, {"State", "Running"})) {
    // The hook may be unset. It runs before the start, while this container is not yet using the
    // volume.
    if (recover_volume) CV_CO_TRY_STATUS(co_await recover_volume(id));
    CV_CO_TRY_STATUS(co_await engine_.start_container(name));
  }
  if (secrets) CV_CO_TRY_STATUS(co_await deliver_secrets_to(name, id));
  co_return ok_status();
}

Task<Status> ProjectContainers::stop_project(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  auto stopped = co_await engine_.stop_container(container_name(id), kStopGraceSeconds);
  if (!stopped.ok() && stopped.error().code() != 404) co_return stopped;
  co_return ok_status();
}

Task<Status> ProjectContainers::restart_project(std::string id) {
  CV_CO_TRY_STATUS(co_await stop_project(id));
  co_return co_await start_project(id);
}

Task<Status> ProjectContainers::destroy_project(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  const std::vector<std::string> containers = {"cv-ssh-" + id, container_name(id)};
  // Containers go first, because the engine refuses to remove a volume that a container still
  // uses.
  for (const std::string& name : containers) {
    auto removed = co_await engine_.remove_container(name, true, true);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
  }
  auto volume = co_await engine_.remove_volume(volume_name(id));
  if (!volume.ok() && volume.error().code() != 404) co_return volume;
  CV_CO_TRY_STATUS(co_await delete_quota_volume(id));
  auto removeJob = [&] { return vault_.remove_secrets(id); };
  CV_CO_TRY_STATUS(co_await run_blocking(std::move(removeJob)));

  const std::string network = network_name(id);
  // Wrapping the network steps in their own coroutine lets a co_return end just this part. Its
  // error is only logged: by now containers, data and secrets are gone, and a leftover network
  // does not fail the destroy.
  Status net = co_await [&]() -> Task<Status> {
    auto found = co_await engine_.inspect_network(network);
    if (!found.ok()) co_return std::move(found).error();
    if (!found->has_value()) co_return ok_status();
    // The engine will not remove a network with attached containers, so each one is detached
    // first; one that has vanished meanwhile gives 404 and is passed over.
    if (const Json* attached = json_path(**found, {"Containers"}); attached && attached->is_object()) {
      for (auto it = attached->begin(); it != attached->end(); ++it) {
        auto detached = co_await engine_.disconnect_network(network, it.key(), true);
        if (!detached.ok() && detached.error().code() != 404) co_return detached;
      }
    }
    auto removed = co_await engine_.remove_network(network);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
    co_return ok_status();
  }();
  if (!net.ok()) log("network removal for " + id + " failed: " + net.error().joined());
  co_return ok_status();
}

}  // namespace cv::agent
