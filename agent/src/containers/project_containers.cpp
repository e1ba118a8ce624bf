/*
 * Sets up the project container service and provides steps that its other operations build on:
 * logging, making sure a network or image exists, and finding the image the agent itself runs
 * from. The ensure steps inspect first and create or pull only what is absent, so they can be
 * repeated freely.
 */
#include "containers.h"

#include <unistd.h>

#include <iostream>

#include "engine/engine_client.h"

namespace cv::agent {

ProjectContainers::ProjectContainers(engine::EngineClient& engine, SecretVault& vault,
                                     ContainerSettings settings)
    : engine_(engine), vault_(vault), settings_(std::move(settings)) {}

void ProjectContainers::log(const std::string& line) const {
  if (settings_.log) {
    settings_.log(line);
  } else {
    std::cerr << line << std::endl;
  }
}

Task<Status> ProjectContainers::ensure_network(std::string name) {
  auto found = co_await engine_.inspect_network(name);
  if (!found.ok()) co_return std::move(found).error();
  if (found->has_value()) co_return ok_status();
  Json spec = Json::object();
  spec["Name"] = name;
  spec["Driver"] = "bridge";
  // Docker network names are not unique by themselves; this asks the engine to refuse a second one
  // with 409, which the check below accepts.
  spec["CheckDuplicate"] = true;
  auto created = co_await engine_.create_network(std::move(spec));
  // A concurrent creator may have won; that is the state we wanted.
  if (!created.ok() && created.error().code() != 409) co_return std::move(created).error();
  co_return ok_status();
}

Task<Status> ProjectContainers::ensure_project_network(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  co_return co_await ensure_network(network_name(id));
}

Task<Result<std::string>> ProjectContainers::agent_image() {
  if (!settings_.agent_image.empty()) co_return settings_.agent_image;
  char host[256] = {};
  // Docker sets a container's host name to its short id by default, and inspect accepts that id as
  // a name. The last byte of the zeroed buffer is left out so the text stays terminated.
  if (::gethostname(host, sizeof host - 1) != 0) co_return errno_error().context("no host name");
  auto self = co_await engine_.inspect_container(host);
  if (!self.ok()) co_return std::move(self).error();
  if (!self->has_value()) co_return Error("Could not find the agent's own container");
  std::string image = json_text_at(**self, {"Image"});
  if (image.empty()) co_return Error("Could not find the agent's own image");
  co_return image;
}

Task<Status> ProjectContainers::ensure_image(std::string ref) {
  auto found = co_await engine_.inspect_image(ref);
  if (!found.ok()) co_return std::move(found).error();
  if (found->has_value()) co_return ok_status();
  // Reached only when the image is absent; one already present is used as it is, without asking
  // for a newer one.
  co_return co_await engine_.pull_image(ref);
}

}  // namespace cv::agent
