// AppState: the shared application state, built once by `serve` and cloned into
// every handler and task. A clone copies the texts and the path and shares every
// lock, registry, semaphore and client, so all clones see the same registries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/async_mutex.h"
#include "common/json.h"
#include "http_client.h"

namespace cv {

// Registry entries are defined by the modules that run those tasks.
struct RunningPublication;  // a publication's monitor, token and live status
struct ProxySession;        // a proxy rule's listen session and live status
class StatsBroadcast;       // a project's statistics pump
struct PortListenerGuard;   // a loopback port listener; dropping it stops the listener
struct WslKeeper;           // the WSL keep-alive process

// A registry: an async lock over a map. Locked only for a lookup, an insertion or a
// removal (a removal may hold it until the removed task has ended).
template <class K, class V>
struct Registry {
  explicit Registry(asio::any_io_executor ex) : lock(ex) {}
  AsyncMutex lock;
  std::map<K, std::shared_ptr<V>> entries;
};

// The sign-in attempt windows: Unix seconds of recent attempts. Requests through the
// HTTPS edge and direct requests on the loopback address count in windows of their
// own, so that attempts from the internet can never lock the owner out at the
// machine.
struct LoginAttempts {
  std::mutex mu;
  std::vector<int64_t> direct;
  std::vector<int64_t> edge;
};

struct RelayPlanSlot {
  std::mutex mu;
  std::optional<Json> plan;
};

struct AppState {
  std::string data_dir;
  std::shared_ptr<HttpClient> http_client;
  std::string agent_key;
  std::string edge_key;
  std::string instance_key;
  JsonMap machine;
  std::string decoy_hash;
  std::shared_ptr<TryPermits> hash_permits;
  std::shared_ptr<LoginAttempts> login_attempts;
  std::shared_ptr<AsyncMutex> install_lock;
  std::shared_ptr<AsyncMutex> change_lock;
  std::shared_ptr<Registry<std::string, RunningPublication>> running_publications;
  std::shared_ptr<Registry<uint8_t, ProxySession>> proxy_tasks;
  std::shared_ptr<RelayPlanSlot> relay_plan;
  std::shared_ptr<Registry<std::string, StatsBroadcast>> streams;
  std::shared_ptr<Registry<uint16_t, PortListenerGuard>> port_transports;
  std::shared_ptr<Registry<int, WslKeeper>> wsl_keeper;
  uint16_t port = 18741;
};

// Fresh registries, locks and permits on `ex`, empty texts.
AppState make_app_state(asio::any_io_executor ex);

}  // namespace cv
