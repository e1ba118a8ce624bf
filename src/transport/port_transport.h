// The port transport: loopback listeners on the host for project ports that the
// VM's own port forwarding cannot carry, each connection or datagram flow carried
// through the guest's port bridge on 127.0.0.1:18745.
//
// Which ports get a listener follows setting `portTransport`: "none" or absent opens
// nothing (and leaves running listeners alone), "all" bridges every project port,
// any other value bridges the UDP ports only.
#pragma once

#include <cstdint>
#include <set>

#include "app_state.h"
#include "common/cancel.h"
#include "common/result.h"

namespace cv {

// The registry entry of one port's listener (AppState::port_transports). Dropping
// it cancels the token that the listener and all its connections and peers watch.
struct PortListenerGuard {
  explicit PortListenerGuard(CancellationToken token) : guard(std::move(token)) {}
  DropGuard guard;
};

// AppState::port_transports: the listener of each carried port, by host port.
struct PortTransportRegistry : Registry<uint16_t, PortListenerGuard> {
  using Registry::Registry;
};

// Brings the running listeners in line with the stored project ports and the
// transport mode. Listeners of ports no longer wanted are stopped; missing ones are
// bound on 127.0.0.1 and started. Fails with the store's text, or with the operating
// system's text when a port cannot be bound; listeners opened before the failing
// port stay registered and the remaining ports are not visited. Safe to call from
// several tasks at once: the registry lock serialises them.
Task<Status> sync_port_transport(const AppState& state);

// Drops (and so stops) every registry entry whose port is not in `wanted`.
void retain_transport_listeners(std::map<uint16_t, std::shared_ptr<PortListenerGuard>>& entries,
                                const std::set<uint16_t>& wanted);

}  // namespace cv
