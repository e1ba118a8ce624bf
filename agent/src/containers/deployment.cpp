/*
 * Deploys a project by creating its container or re-attaching to the one that already bears its
 * name. An inner coroutine takes the steps in order: network, volume, existing container, image,
 * stored secrets, container, start. Three flags shared with the clean-up record what this call
 * made, and they are cleared once a container depends on those parts. Secrets are stored before
 * the container is created but delivered only after it starts, because their directory is a tmpfs
 * that exists only while the container runs.
 */
#include "containers.h"

#include <set>

#include "containers/container_facts.h"
#include "engine/engine_client.h"
#include "secrets.h"

namespace cv::agent {

using namespace containers;

namespace {

constexpr int64_t kDefaultStorageGb = 10;
constexpr char kSecretsDir[] = "/run/secrets";
// Held in memory, so the file is gone once the container stops and has to be delivered again after
// each start. noexec does not hinder the entrypoint script, which reads the file with "." instead
// of executing it.
constexpr char kSecretsTmpfs[] = "rw,noexec,nosuid,size=8m";

// Waits for the secret file, exports its assignments, then runs the image's own
// entrypoint and command (passed as the positional arguments). While it waits it
// is process 1, which ignores SIGTERM unless it traps it: without the trap a stop
// in that moment would wait out the whole grace period.
constexpr char kSecretsEntrypoint[] =
    "trap 'exit 143' TERM INT; "
    "while [ ! -f /run/secrets/.env ]; do sleep 0.2; done; trap - TERM INT; "
    "set -a; . /run/secrets/.env; set +a; exec \"$@\"";

// Port keys ("53/tcp") and their host ports, in request order.
std::vector<std::pair<std::string, int>> port_bindings(const CreateProjectRequest& req) {
  // With 53 mapped to 5353, a port in both lists gives "53/tcp" and "53/udp", both on host port
  // 5353. One only in udpPorts gives "53/udp", and one in neither list falls back to TCP.
  auto listed = [](const std::vector<int>& list, int port) {
    return std::find(list.begin(), list.end(), port) != list.end();
  };
  std::vector<std::pair<std::string, int>> out;
  for (const auto& [internal, host] : req.ports) {
    std::vector<const char*> protocols;
    if (listed(req.udpPorts, internal)) {
      if (listed(req.tcpPorts, internal)) protocols.push_back("tcp");
      protocols.push_back("udp");
    } else {
      protocols.push_back("tcp");
    }
    for (const char* proto : protocols) out.emplace_back(std::to_string(internal) + "/" + proto, host);
  }
  return out;
}

// An image may have a null Cmd or Entrypoint; that, like a missing one, gives an empty list.
std::vector<std::string> string_list(const Json* v) {
  std::vector<std::string> out;
  if (v && v->is_array()) {
    for (const auto& item : *v) {
      if (item.is_string()) out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Task<Result<std::string>> ProjectContainers::create_project(CreateProjectRequest req) {
  // The request was checked by parse_create_project_request; the id is checked again
  // because it goes into every name below.
  CV_CO_TRY_STATUS(validate_project_id(req.id));
  for (const auto& [name, value] : req.secrets) {
    if (!valid_env_name(name)) co_return Error(kInvalidEnvName);
  }

  const std::string id = req.id;
  const std::string name = container_name(id);
  const std::string network = network_name(id);
  const std::string volume = volume_name(id);

  // What this call made, so a failure before the container exists leaves the engine
  // as it found it. The quota directory is kept: it may hold earlier data.
  bool madeNetwork = false, madeVolume = false, madeSecrets = false;
  // Failures here are only logged, so the caller still gets the error that stopped the deployment.
  // A 404 is expected, since a flag can be set for something whose creation then failed.
  auto clean_up = [&]() -> Task<void> {
    if (madeSecrets) {
      auto job = [&] { return vault_.remove_secrets(id); };
      auto removed = co_await run_blocking(std::move(job));
      if (!removed.ok()) log("secret clean-up for " + id + " failed: " + removed.error().message());
    }
    if (madeVolume) {
      auto removed = co_await engine_.remove_volume(volume);
      if (!removed.ok() && removed.error().code() != 404) {
        log("volume clean-up for " + id + " failed: " + removed.error().message());
      }
    }
    if (madeNetwork) {
      auto removed = co_await engine_.remove_network(network);
      if (!removed.ok() && removed.error().code() != 404) {
        log("network clean-up for " + id + " failed: " + removed.error().message());
      }
    }
  };

  // Gathers every early return of the steps, including those inside CV_CO_TRY_STATUS, at one point
  // where the clean-up can be awaited; a destructor could not co_await. The closure is a temporary
  // that lives until this full expression ends, so its captures stay valid throughout the steps.
  Result<std::string> outcome = co_await [&]() -> Task<Result<std::string>> {
    auto net = co_await engine_.inspect_network(network);
    if (!net.ok()) co_return std::move(net).error();
    // Set before the creation is tried, so a half-finished attempt is cleaned up too. If the
    // inspection itself fails, the flag stays false and nothing is removed.
    madeNetwork = !net->has_value();
    CV_CO_TRY_STATUS(co_await ensure_network(network));

    auto vol = co_await engine_.inspect_volume(volume);
    if (!vol.ok()) co_return std::move(vol).error();
    madeVolume = !vol->has_value();
    CV_CO_TRY_STATUS(co_await ensure_quota_volume(id, req.storageGb.value_or(kDefaultStorageGb)));

    auto existing = co_await engine_.inspect_container(name);
    if (!existing.ok()) co_return std::move(existing).error();
    if (existing->has_value()) {
      const Json& c = **existing;
      // Something made by someone else must stay untouched, and so must its
      // network and volume if this call made them.
      if (label_of(c, kLabelProject) != id) co_return Error(kOwnershipMismatch);
      // The project's own container uses these, so a failing start below must not remove them.
      // Re-attaching leaves the container's configuration and stored secrets as they are; the
      // request's image, environment and secrets are not applied.
      madeNetwork = madeVolume = false;
      if (!req.startStopped) CV_CO_TRY_STATUS(co_await start_project(id));
      co_return json_text_at(c, {"Id"});
    }

    CV_CO_TRY_STATUS(co_await engine_.pull_image(req.image));
    auto image = co_await engine_.inspect_image(req.image);
    if (!image.ok()) co_return std::move(image).error();
    if (!image->has_value()) co_return Error("No such image: " + req.image, 404);
    const Json& img = **image;

    const bool hasSecrets = !req.secrets.empty();
    auto readJob = [&] { return vault_.read_secrets(id); };
    auto hadSecrets = co_await run_blocking(std::move(readJob));
    // Must be read before the save below. Only a successful read that found nothing marks the
    // secrets as new; when the read fails they are kept, as they may belong to an earlier
    // deployment.
    madeSecrets = hadSecrets.ok() && !hadSecrets->has_value();
    auto saveJob = [&] { return vault_.save_secrets(id, req.secrets); };
    CV_CO_TRY_STATUS(co_await run_blocking(std::move(saveJob)));

    Json config = Json::object();
    // The inspected id instead of the tag, so the container runs the very image whose Cmd and
    // Entrypoint are read here, even if the tag moves meanwhile.
    config["Image"] = json_text_at(img, {"Id"});
    Json env = Json::array();
    for (const auto& [k, v] : req.env) env.push_back(k + "=" + v);
    env.push_back(std::string("CORVANTIS_SECRETS_REQUIRED=") + (hasSecrets ? "1" : "0"));
    config["Env"] = std::move(env);
    std::vector<std::string> command =
        req.command ? *req.command : string_list(json_path(img, {"Config", "Cmd"}));
    // Setting an entrypoint makes the engine drop the image's own Cmd, so both are passed on
    // explicitly. An image with entrypoint ["init.sh"] and command ["serve"] gets Cmd ["init.sh",
    // "serve"], which the script runs as "$@"; "corvantis-secrets" only fills $0. Without a
    // preset, or with "custom", the process starts without waiting for its secrets.
    if (hasSecrets && !req.presetKey.empty() && req.presetKey != "custom") {
      std::vector<std::string> run = string_list(json_path(img, {"Config", "Entrypoint"}));
      run.insert(run.end(), command.begin(), command.end());
      config["Entrypoint"] = Json::array({"/bin/sh", "-c", kSecretsEntrypoint, "corvantis-secrets"});
      config["Cmd"] = run;
    } else if (req.command) {
      config["Cmd"] = *req.command;
    }
    Json labels = Json::object();
    labels[kLabelProject] = id;
    labels[kLabelPreset] = req.presetKey;
    labels[kLabelSecrets] = hasSecrets ? "true" : "false";
    // An absent port is stored as "", which get_state fails to parse and so passes over.
    labels[kLabelHttpPort] = req.httpPort ? std::to_string(*req.httpPort) : "";
    labels[kLabelTcpProbe] = req.tcpPorts.empty() ? "" : std::to_string(req.tcpPorts.front());
    labels[kLabelStorageGb] = std::to_string(req.storageGb.value_or(kDefaultStorageGb));
    config["Labels"] = std::move(labels);

    Json exposed = Json::object();
    Json bindings = Json::object();
    for (const auto& [key, hostPort] : port_bindings(req)) {
      exposed[key] = Json::object();
      bindings[key] = Json::array(
          {Json::object({{"HostIp", settings_.publicBindIp}, {"HostPort", std::to_string(hostPort)}})});
    }
    config["ExposedPorts"] = std::move(exposed);

    Json host = Json::object();
    host["Memory"] = bytes_of_mib(req.memLimitMb);
    // This is the total of memory and swap, so the equal value allows no swap: 512 MiB gives
    // 536,870,912 for both.
    host["MemorySwap"] = bytes_of_mib(req.memLimitMb);
    // At least 512 processes, then one per MiB: 256 MiB gives 512, 2048 MiB gives 2048.
    host["PidsLimit"] = std::max<int64_t>(512, req.memLimitMb);
    // In billionths of a CPU: 1.5 becomes 1,500,000,000.
    host["NanoCpus"] = static_cast<int64_t>(std::llround(req.cpuLimit * 1e9));
    host["SecurityOpt"] = Json::array({"no-new-privileges:true"});
    host["LogConfig"] =
        Json::object({{"Type", "json-file"}, {"Config", Json::object({{"max-size", "10m"}, {"max-file", "3"}})}});
    // Limits the container's writable layer only; the volume has its own quota.
    if (settings_.production) host["StorageOpt"] = Json::object({{"size", "2G"}});
    host["Mounts"] = Json::array(
        {Json::object({{"Type", "volume"}, {"Source", volume}, {"Target", req.volumePath}})});
    host["PortBindings"] = std::move(bindings);
    host["NetworkMode"] = network;
    host["RestartPolicy"] = Json::object({{"Name", "unless-stopped"}});
    if (hasSecrets) host["Tmpfs"] = Json::object({{kSecretsDir, kSecretsTmpfs}});
    config["HostConfig"] = std::move(host);
    config["NetworkingConfig"] =
        Json::object({{"EndpointsConfig", Json::object({{network, Json::object()}})}});

    auto created = co_await engine_.create_container(name, std::move(config));
    if (!created.ok()) co_return std::move(created).error();
    // From here on the container exists; a later deployment re-attaches to it.
    madeNetwork = madeVolume = madeSecrets = false;
    if (!req.startStopped) {
      // A failure from here on returns the error but keeps the container, and a repeated request
      // takes the re-attach path above.
      CV_CO_TRY_STATUS(co_await engine_.start_container(name));
      if (hasSecrets) CV_CO_TRY_STATUS(co_await deliver_secrets_to(name, id));
    }
    co_return std::move(created).value();
  }();
  if (!outcome.ok()) co_await clean_up();
  co_return outcome;
}

}  // namespace cv::agent
