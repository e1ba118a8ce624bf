// AppState: the shared application state, built once by `serve` and cloned into
// every handler and task. It is made of three parts: the fixed service context
// (shared by every clone, never changed once the service runs), the locks and
// permits (shared handles), and the task registries, each a type owned by the
// module that runs those tasks (shared handles too). A clone therefore sees the same
// locks and registries as every other clone.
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

class Platform;

// What the service learns at start and keeps unchanged while it runs.
struct ServiceContext {
  std::string data_dir;      // absolute path of the data directory
  // What differs between host kinds (platform/platform.h); make_app_state supplies
  // the real host's when none is given.
  std::shared_ptr<const Platform> platform;
  std::string agent_key;     // the texts of agent.key, edge.key and instance.key
  std::string edge_key;
  std::string instance_key;
  JsonMap machine;           // the host report
  std::string decoy_hash;    // verified for sign-in names that match no user
  uint16_t port = 18741;     // the dashboard port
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

// The locks and permits every clone shares.
struct ServiceLocks {
  std::shared_ptr<TryPermits> hash_permits;        // 2 concurrent password hashes
  std::shared_ptr<LoginAttempts> login_attempts;
  std::shared_ptr<AsyncMutex> install_lock;        // one runtime preparation at a time
  std::shared_ptr<AsyncMutex> change_lock;         // serialises every change of projects
};

// A registry: an async lock over a map. Locked only for a lookup, an insertion or a
// removal (a removal may hold it until the removed task has ended).
template <class K, class V>
struct Registry {
  explicit Registry(asio::any_io_executor ex) : lock(ex) {}
  AsyncMutex lock;
  std::map<K, std::shared_ptr<V>> entries;
};

// Registries owned by the modules that run their tasks (defined there).
struct StreamRegistry;         // stream/stats_broadcast.h: statistics pumps by project
struct PortTransportRegistry;  // transport/port_transport.h: loopback listeners by port
struct WslKeeperRegistry;      // wsl/wsl_runtime.h: the WSL keep-alive process

struct RunningPublication;  // network/status.h: a publication's monitor, token and status
// Entries of the registries of modules not built yet.
struct ProxySession;        // a proxy rule's listen session and live status

struct RelayPlanSlot {
  std::mutex mu;
  std::optional<Json> plan;
  // Plan requests are numbered as they start. A reply is kept only when its request
  // started after the one whose reply `plan` holds and after the last clearing, so a
  // late reply never replaces a newer plan nor undoes a disconnect.
  uint64_t started = 0;
  uint64_t settled = 0;
};

struct AppState {
  // Never null; replaced only while the state is set up (see setup()).
  std::shared_ptr<const ServiceContext> fixed = std::make_shared<const ServiceContext>();
  std::shared_ptr<HttpClient> http_client;
  ServiceLocks locks;
  std::shared_ptr<Registry<std::string, RunningPublication>> running_publications;
  std::shared_ptr<Registry<uint8_t, ProxySession>> proxy_tasks;
  std::shared_ptr<RelayPlanSlot> relay_plan;
  std::shared_ptr<StreamRegistry> streams;
  std::shared_ptr<PortTransportRegistry> port_transports;
  std::shared_ptr<WslKeeperRegistry> wsl_keeper;

  // For set-up code only (serve, tests): a writable copy of the context, which this
  // state and its later clones use; clones made before keep the old one.
  ServiceContext& setup() {
    auto copy = std::make_shared<ServiceContext>(*fixed);
    fixed = copy;
    return *copy;
  }
};

// Fresh registries, locks and permits on `ex`, with `context`.
AppState make_app_state(asio::any_io_executor ex, ServiceContext context = {});

}  // namespace cv
