/*
 * Writes a project's stored secrets as a shell-style file inside its container. Delivery reads the
 * vault, renders the text and pipes it to a small script run in the container; reconciling repeats
 * this for the running containers labelled as having secrets.
 */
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

std::string render_secrets(const std::vector<std::pair<std::string, std::string>>& secrets) {
  std::string out;
  for (const auto& [name, value] : secrets) {
    out += name;
    out += "='";
    for (char c : value) {
      if (c == '\'') {
        // A single quote cannot be escaped inside single quotes, so the text is closed, a quoted
        // quote added and the text reopened: it's becomes 'it'\''s'.
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    out += "'\n";
  }
  return out;
}

Task<Status> ProjectContainers::deliver_secrets(std::string id) {
  CV_CO_TRY_STATUS(validate_project_id(id));
  co_return co_await deliver_secrets_to(container_name(id), id);
}

Task<Status> ProjectContainers::deliver_secrets_to(std::string container, std::string id) {
  auto readJob = [&] { return vault_.read_secrets(id); };
  auto stored = co_await run_blocking(std::move(readJob));
  if (!stored.ok()) co_return std::move(stored).error();
  // A project with nothing stored counts as delivered, and no command is run in its container.
  if (!stored->has_value() || (*stored)->empty()) co_return ok_status();
  std::vector<std::string> argv = {"/bin/sh", "-c", kDeliverScript};
  // The secrets travel over standard input, which keeps them out of the command line that process
  // lists show.
  auto ran = co_await engine_.exec(container, std::move(argv), render_secrets(**stored));
  if (!ran.ok()) co_return std::move(ran).error().context(kSecretsInstallFailed);
  if (ran->exitCode != 0) co_return Error(kSecretsInstallFailed);
  co_return ok_status();
}

Task<void> ProjectContainers::reconcile_secrets() {
  Json filters = Json::object();
  // The engine requires both labels to match, so containers without secrets are not listed.
  filters["label"] = Json::array({kLabelProject, std::string(kLabelSecrets) + "=true"});
  filters["status"] = Json::array({"running"});
  auto listed = co_await engine_.list_containers(std::move(filters), false);
  if (!listed.ok()) {
    log("secret delivery: could not list containers: " + listed.error().message());
    co_return;
  }
  if (!listed->is_array()) co_return;
  for (const auto& c : *listed) {
    std::string id = label_of(c, kLabelProject);
    std::string container = json_text_at(c, {"Id"});
    // The id comes from a label, so it is validated before it reaches the vault; an entry that
    // does not fit is skipped.
    if (!validate_project_id(id).ok() || container.empty()) continue;
    auto delivered = co_await deliver_secrets_to(container, id);
    // A failure is logged and the loop goes on, so one container cannot hold up the others.
    if (!delivered.ok()) log("secret delivery to " + container_name(id) + " failed: " + delivered.error().joined());
  }
}

}  // namespace cv::agent
