#include "containers.h"

#include "containers/container_facts.h"
#include "engine/engine_client.h"
#include "secrets.h"

namespace cv::agent {

using namespace containers;

namespace {

// Installs the rendered secrets from standard input, unless a copy is already there;
// written under a temporary name first so a reader never sees half a file.
constexpr char kDeliverScript[] =
    "umask 077; "
    "if [ -f /run/secrets/.env ]; then cat >/dev/null; exit 0; fi; "
    "t=/run/secrets/.env.tmp.$$; "
    "cat >\"$t\" && chmod 600 \"$t\" && mv -f \"$t\" /run/secrets/.env";

}  // namespace

std::string renderSecrets(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::string out;
  for (const auto& [name, value] : secrets) {
    out += name;
    out += "='";
    for (char c : value) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out += "'\n";
  }
  return out;
}

Task<Status> ProjectContainers::deliverSecrets(std::string id) {
  CV_CO_TRY_STATUS(validateProjectId(id));
  co_return co_await deliverSecretsTo(containerName(id), id);
}

Task<Status> ProjectContainers::deliverSecretsTo(std::string container, std::string id) {
  auto readJob = [&] { return vault_.readSecrets(id); };
  auto stored = co_await run_blocking(std::move(readJob));
  if (!stored.ok()) co_return std::move(stored).error();
  if (!stored->has_value() || (*stored)->empty()) co_return ok_status();
  std::vector<std::string> argv = {"/bin/sh", "-c", kDeliverScript};
  auto ran = co_await engine_.exec(container, std::move(argv), renderSecrets(**stored));
  if (!ran.ok()) co_return std::move(ran).error().context(kSecretsInstallFailed);
  if (ran->exitCode != 0) co_return Error(kSecretsInstallFailed);
  co_return ok_status();
}

Task<void> ProjectContainers::reconcileSecrets() {
  Json filters = Json::object();
  filters["label"] = Json::array({kLabelProject, std::string(kLabelSecrets) + "=true"});
  filters["status"] = Json::array({"running"});
  auto listed = co_await engine_.listContainers(std::move(filters), false);
  if (!listed.ok()) {
    log("secret delivery: could not list containers: " + listed.error().message());
    co_return;
  }
  if (!listed->is_array()) co_return;
  for (const auto& c : *listed) {
    std::string id = labelOf(c, kLabelProject);
    std::string container = json_text_at(c, {"Id"});
    if (!validateProjectId(id).ok() || container.empty()) continue;
    auto delivered = co_await deliverSecretsTo(container, id);
    if (!delivered.ok()) log("secret delivery to " + containerName(id) + " failed: " + delivered.error().joined());
  }
}

}  // namespace cv::agent
