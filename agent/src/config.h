// The agent's configuration, read once from its environment at start. Every value
// has a default except the credential; tests build an AgentConfig directly instead
// of going through the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace cv::agent {

// The name of the shared bridge network when WORKLOAD_NETWORK is unset.
inline constexpr char kDefaultWorkloadNetwork[] = "corvantis-workloads";
// The environment variable (and value) by which the agent image switches on
// production mode: quota-backed volumes, writable-layer limits and the refusal of
// weak credentials.
inline constexpr char kProductionVariable[] = "AGENT_ENV";
inline constexpr char kProductionValue[] = "production";
// A credential shorter than this is weak in production mode.
inline constexpr size_t kMinimumTokenLength = 24;

struct AgentConfig {
  std::string token;                  // AGENT_TOKEN: bearer, identity key, stream-token key
  std::string host = "127.0.0.1";     // AGENT_HOST
  uint16_t port = 4000;               // AGENT_PORT (0 only when a test asks for any free port)
  std::string edition;                // CORVANTIS_EDITION ("" when unset)
  std::string local_transport = "none";  // CORVANTIS_LOCAL_TRANSPORT
  std::string public_bind_ip = "0.0.0.0";               // PUBLIC_BIND_IP
  std::string workload_network = kDefaultWorkloadNetwork;  // WORKLOAD_NETWORK
  std::string storage_root = "/var/lib/corvantis/storage";  // WORKLOAD_STORAGE_ROOT
  std::string backups_dir = "/var/lib/corvantis/backups";   // BACKUPS_DIR
  std::string state_dir = "/var/lib/corvantis/state";       // AGENT_STATE_DIR
  std::string docker_socket = "/var/run/docker.sock";       // DOCKER_SOCKET
  bool production = false;            // AGENT_ENV=production
  // The processor architecture as the kernel names it ("x86_64", "aarch64"); decides
  // which templates this machine can run. Not read from the environment.
  std::string arch;

  // True when the local API and the identity exception are switched on.
  bool local_edition() const { return edition == "local"; }
};

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment as an EnvLookup.
EnvLookup process_environment();

// The machine's processor architecture (uname), "unknown" when it cannot be read.
std::string machine_architecture();

// Builds the configuration from `env`. Fails with "Missing required env var
// AGENT_TOKEN" when the credential is missing or empty; in production mode also when
// it is weak ("AGENT_TOKEN is weak — set a strong random value (e.g. `openssl rand
// -hex 32`)."). An AGENT_PORT that is not a number 1–65535 fails in any mode.
Result<AgentConfig> load_config(const EnvLookup& env);

// True when `token` is shorter than kMinimumTokenLength or is one of the
// placeholder words, ignoring case.
bool is_weak_token(std::string_view token);

}  // namespace cv::agent
