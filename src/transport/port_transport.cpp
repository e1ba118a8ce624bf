#include "transport/port_transport.h"

#include <string>
#include <utility>
#include <vector>

#include "common/detached.h"
#include "store/jobs.h"
#include "store/projects.h"
#include "store/settings.h"
#include "transport/bridge_protocol.h"
#include "transport/transport_tasks.h"

namespace cv {

namespace {

using PortRows = std::vector<std::pair<uint16_t, std::string>>;

// nullopt for mode "none" (nothing to do); otherwise the wanted ports in store order.
Result<std::optional<PortRows>> wanted_ports(Db& db) {
  // An unset mode counts as "none"; a mode other than "none" and "all" passes false to
  // transport_ports.
  auto mode = CV_TRY(get_setting(db, "portTransport"));
  if (!mode || *mode == "none") return std::optional<PortRows>();
  return std::optional<PortRows>(CV_TRY(transport_ports(db, *mode == "all")));
}

}  // namespace

void retain_transport_listeners(std::map<uint16_t, std::shared_ptr<PortListenerGuard>>& entries,
                                const std::set<uint16_t>& wanted) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (wanted.count(it->first)) ++it;
    else it = entries.erase(it);  // dropping the guard stops the listener
  }
}

Task<Status> sync_port_transport(const AppState& state) {
  auto rows = co_await with_db(state.fixed->data_dir, [](Db& db) { return wanted_ports(db); });
  if (!rows) co_return std::move(rows).error();
  if (!*rows) co_return Status{};

  auto& registry = *state.port_transports;
  AsyncMutex::Guard held = co_await registry.lock.lock();
  std::set<uint16_t> wanted;
  for (const auto& [port, proto] : **rows) wanted.insert(port);
  retain_transport_listeners(registry.entries, wanted);

  auto& io = Runtime::current()->io();
  for (const auto& [port, proto] : **rows) {
    if (registry.entries.count(port)) continue;
    Strand strand = new_strand(io.get_executor());
    CancellationToken token;
    if (proto == "tcp") {
      auto listener = bind_transport_tcp(strand, port);
      if (!listener) co_return std::move(listener).error();
      registry.entries.emplace(port, std::make_shared<PortListenerGuard>(token));
      spawn_on(strand, run_transport_tcp_listener(std::move(*listener), token,
                                                  bridge_key(state.fixed->agent_key), port));
    } else {
      auto socket = bind_transport_udp(strand, port);
      if (!socket) co_return std::move(socket).error();
      registry.entries.emplace(port, std::make_shared<PortListenerGuard>(token));
      spawn_on(strand, run_transport_udp_listener(strand, std::move(*socket), token,
                                                  bridge_key(state.fixed->agent_key), port));
    }
  }
  co_return Status{};
}

}  // namespace cv
