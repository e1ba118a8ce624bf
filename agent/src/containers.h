// A project's container side: its bridge network, its (quota-backed) volume, its
// container with labels and limits, its run state and readiness, its stored secrets
// and their delivery into the running container, and its removal. Implemented in
// containers/, one file per concept (names, deployment request, deployment, quota
// volume, lifecycle, state, readiness probe, secrets).
//
// Every operation that takes a project id checks it first (`validate_project_id`) and
// touches nothing when it is refused. Engine failures carry the engine's HTTP
// status in Error::code() (400..599) and its message; refusals of a bad project id
// carry 400. Callers serialise changing operations of one project themselves (the
// per-project operation chain); `get_state` may run alongside them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/runtime.h"
#include "helper_container.h"

namespace cv::agent {

namespace engine {
class EngineClient;
}
class SecretVault;

// User-facing texts of this module.
inline constexpr char kInvalidProjectId[] = "Invalid project ID";
inline constexpr char kInvalidStorageQuota[] = "Invalid storage quota";
inline constexpr char kOwnershipMismatch[] = "Container ownership mismatch";
inline constexpr char kInvalidEnvName[] = "Invalid environment variable name.";
inline constexpr char kSecretsInstallFailed[] = "Could not install project secrets.";
inline constexpr char kQuotaSetupFailed[] =
    "Storage quota setup failed. Configure an XFS volume with project quotas before "
    "provisioning.";
inline constexpr char kLegacyVolume[] =
    "This legacy volume needs a storage-quota migration before it can start. Its data has "
    "been preserved.";

// Container labels.
inline constexpr char kLabelProject[] = "corvantis.project";  // the ownership mark
inline constexpr char kLabelPreset[] = "corvantis.preset";
inline constexpr char kLabelSecrets[] = "corvantis.secrets";
inline constexpr char kLabelHttpPort[] = "corvantis.http-port";
inline constexpr char kLabelTcpProbe[] = "corvantis.tcp-probe";
inline constexpr char kLabelStorageGb[] = "corvantis.storage-gb";

// OK for a project id the system issues (a lower-case version-4 UUID); otherwise
// kInvalidProjectId with status 400. Checked before an id is put into any name,
// path or script.
Status validate_project_id(std::string_view id);

// OK for the key of a project's volume: a project id, alone or followed by "-undo"
// or "-stage-" + a lower-case version-4 UUID (the temporary volumes of a content
// replacement). Otherwise kInvalidProjectId with status 400.
Status validate_volume_key(std::string_view key);

// Names derived from a (valid) project id.
std::string container_name(std::string_view id);  // "cv-" + id
std::string volume_name(std::string_view id);     // "cv-vol-" + id
std::string network_name(std::string_view id);    // "cv-net-" + id

// The quota project number of an id: the first 4 bytes of SHA-256(id), big-endian,
// or 1 when those are 0.
uint32_t quota_project_number(std::string_view id);

// The deployment request (the body of POST "/projects"), as read by
// `parse_create_project_request`.
struct CreateProjectRequest {
  std::string id;
  std::string image;
  std::string presetKey;  // "" when absent
  bool startStopped = false;
  std::vector<int> tcpPorts;
  std::vector<std::pair<std::string, std::string>> env;  // in the request's order
  std::optional<int64_t> storageGb;
  std::optional<int> httpPort;
  double cpuLimit = 0;
  int64_t memLimitMb = 0;
  std::string volumePath = "/data";
  std::vector<std::pair<int, int>> ports;  // internal port -> host port
  std::vector<int> udpPorts;
  std::optional<std::vector<std::string>> command;
  std::vector<std::pair<std::string, std::string>> secrets;  // in the request's order
};

// Reads and checks a deployment request. Failures carry no status (the caller
// answers 500 with the message, which names the member and the rule and never the
// value); a bad "id" is refused with kInvalidProjectId and status 400.
Result<CreateProjectRequest> parse_create_project_request(const Json& body);

// The state reply of GET "/projects/{id}/state".
struct ContainerState {
  bool exists = false;
  bool running = false;
  bool ready = false;
  std::string health = "none";  // "none", "starting", "healthy" or "unhealthy"
  std::optional<std::string> startedAt;
  std::optional<int64_t> exitCode;  // nullopt while running or when missing
  // {"exists", "running", "ready", "health", "startedAt", "exitCode"} in that order.
  Json to_json() const;
};

// What the agent's configuration decides for containers.
struct ContainerSettings {
  bool production = false;                    // quota volumes and writable-layer limit
  std::string publicBindIp = "0.0.0.0";       // host address of published ports
  std::string storageRoot = "/var/lib/corvantis/storage";  // the XFS quota store
  // Image of the quota helper. "" means the agent's own image, found by inspecting
  // the container whose name is this host's name.
  std::string agent_image;
  // Where log lines go (one line each, no trailing line feed); nullptr: stderr.
  std::function<void(const std::string&)> log;
};

// The container operations of all projects. Holds references to the engine client
// and the vault, which must outlive it; safe to use from any coroutine.
class ProjectContainers {
 public:
  ProjectContainers(engine::EngineClient& engine, SecretVault& vault, ContainerSettings settings);

  // Filled in by the volume-archive module: the volume recovery run before a
  // stopped container is started. Unset, it does nothing.
  std::function<Task<Status>(std::string id)> recover_volume;

  // Makes sure the bridge network `name` exists (created when the engine reports it
  // missing). Used at start for the shared workload network.
  Task<Status> ensure_network(std::string name);
  // Makes sure the project's own network "cv-net-" + id exists.
  Task<Status> ensure_project_network(std::string id);

  // Makes sure the volume "cv-vol-" + id exists: in production mode a bind of the
  // project's quota directory whose XFS project quota is set to `sizeGb` GiB by a
  // helper container; otherwise a plain engine volume. `labels` go on the volume.
  // `id` may also be a temporary volume's key (validate_volume_key).
  Task<Status> ensure_quota_volume(std::string id, int64_t sizeGb,
                                 std::map<std::string, std::string> labels = {});
  // Removes the quota directory and (when owned by id) its number's registry entry;
  // production mode only, a no-op otherwise. Does not remove the engine volume.
  Task<Status> delete_quota_volume(std::string id);

  // POST "/projects": creates the project's network, volume, secrets and container,
  // or re-attaches to the existing container; starts it unless startStopped.
  // Returns the container id. A refused request creates nothing.
  Task<Result<std::string>> create_project(CreateProjectRequest request);
  // Starts the container (recovering the volume first when it was stopped) and
  // delivers its secrets. An already running container only gets its secrets.
  Task<Status> start_project(std::string id);
  // Stops with a 10-second grace period; already stopped or missing counts as done.
  Task<Status> stop_project(std::string id);
  // Stop, then start.
  Task<Status> restart_project(std::string id);
  // Run state and readiness: ready needs 3,000 ms since start when the image has no
  // health check, and a successful `nc -z -w 2` probe from a throw-away busybox
  // container on the project's network when the project has a probe port.
  Task<Result<ContainerState>> get_state(std::string id);
  // Removes the container, the volume, the quota directory, the secret file and the
  // network (a network failure is only logged). Missing parts are fine.
  Task<Status> destroy_project(std::string id);

  // Writes the stored secrets to /run/secrets/.env inside the running container
  // (unless that file already exists). No stored secrets: nothing to do.
  Task<Status> deliver_secrets(std::string id);
  // Delivers the stored secrets to every running container labelled as a project's
  // with secrets; failures are logged per container, never returned.
  Task<void> reconcile_secrets();

  engine::EngineClient& engine() { return engine_; }
  SecretVault& vault() { return vault_; }
  const ContainerSettings& settings() const { return settings_; }

 private:
  void log(const std::string& line) const;
  Task<Result<std::string>> agent_image();
  Task<Status> ensure_image(std::string ref);
  Task<Result<bool>> probe(std::string id, int port);
  Task<Status> deliver_secrets_to(std::string container, std::string id);
  Task<Status> run_quota_helper(std::string script, std::vector<std::string> args);

  engine::EngineClient& engine_;
  SecretVault& vault_;
  ContainerSettings settings_;
};

// The secrets rendered for the container: one NAME='value' line each (every ' in a
// value written as '\''), then a final line feed.
std::string render_secrets(const std::vector<std::pair<std::string, std::string>>& secrets);

}  // namespace cv::agent
