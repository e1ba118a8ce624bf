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

Task<Status> ProjectContainers::startProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  const std::string name = containerName(id);
  auto inspected = co_await engine_.callJson(Verb::get, "/containers/" + name + "/json");
  if (!inspected.ok()) co_return std::move(inspected).error();
  const bool secrets = labelOf(*inspected, kLabelSecrets) == "true";
  if (!boolAt(*inspected, {"State", "Running"})) {
    if (recoverVolume) CV_CO_TRY_STATUS(co_await recoverVolume(id));
    CV_CO_TRY_STATUS(co_await engine_.startContainer(name));
  }
  if (secrets) CV_CO_TRY_STATUS(co_await deliverSecretsTo(name, id));
  co_return ok_status();
}

Task<Status> ProjectContainers::stopProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  auto stopped = co_await engine_.stopContainer(containerName(id), kStopGraceSeconds);
  if (!stopped.ok() && stopped.error().code() != 404) co_return stopped;
  co_return ok_status();
}

Task<Status> ProjectContainers::restartProject(std::string id) {
  CV_CO_TRY_STATUS(co_await stopProject(id));
  co_return co_await startProject(id);
}

Task<Status> ProjectContainers::destroyProject(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  const std::vector<std::string> containers = {"cv-ssh-" + id, containerName(id)};
  for (const std::string& name : containers) {
    auto removed = co_await engine_.removeContainer(name, true, true);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
  }
  auto volume = co_await engine_.removeVolume(volumeName(id));
  if (!volume.ok() && volume.error().code() != 404) co_return volume;
  CV_CO_TRY_STATUS(co_await deleteQuotaVolume(id));
  auto removeJob = [&] { return vault_.removeSecrets(id); };
  CV_CO_TRY_STATUS(co_await run_blocking(std::move(removeJob)));

  const std::string network = networkName(id);
  Status net = co_await [&]() -> Task<Status> {
    auto found = co_await engine_.inspectNetwork(network);
    if (!found.ok()) co_return std::move(found).error();
    if (!found->has_value()) co_return ok_status();
    if (const Json* attached = json_path(**found, {"Containers"}); attached && attached->is_object()) {
      for (auto it = attached->begin(); it != attached->end(); ++it) {
        auto detached = co_await engine_.disconnectNetwork(network, it.key(), true);
        if (!detached.ok() && detached.error().code() != 404) co_return detached;
      }
    }
    auto removed = co_await engine_.removeNetwork(network);
    if (!removed.ok() && removed.error().code() != 404) co_return removed;
    co_return ok_status();
  }();
  if (!net.ok()) log("network removal for " + id + " failed: " + net.error().joined());
  co_return ok_status();
}

}  // namespace cv::agent
