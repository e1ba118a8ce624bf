#include "containers.h"

#include "containers/container_facts.h"
#include "engine/engine_client.h"

namespace cv::agent {

using namespace containers;

Task<Result<bool>> ProjectContainers::probe(std::string id, int port) {
  CV_CO_TRY_STATUS(co_await ensure_image(kBusyboxImage));
  HelperSpec spec;
  spec.cmd = {"nc", "-z", "-w", "2", container_name(id), std::to_string(port)};
  // The probe must reach the project's container, so it joins the project's own
  // network, and only that one.
  spec.network = network_name(id);
  spec.memory_bytes = bytes_of_mib(16);
  spec.pids = 16;
  auto ran = co_await run_helper(engine_, spec, /*collect=*/false);
  if (!ran.ok()) co_return std::move(ran).error();
  if (!ran->removed.ok()) log("readiness probe removal failed: " + ran->removed.error().message());
  co_return ran->exit_code == 0;
}

}  // namespace cv::agent
