// The host firewall rule of publications with `firewall` set. On macOS one rule for
// the service's executable serves every such publication: install always reaches
// the firewall, release only for the last publication that still needs it.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "app_state.h"
#include "common/result.h"
#include "common/runtime.h"

namespace cv {

inline constexpr const char* kHostFirewallBrokeOffText =
    "The host firewall change did not complete. Try again.";

// Installs (or releases) the host rule for publication `id`, whose public socket
// address is address:port. A release is skipped while another stored publication
// that is not being removed has `firewall` set. A store failure ends it untouched.
// The change itself is the platform's set_app_firewall, on the long-job pool (it may
// wait for an administrator).
Task<Status> sync_host_rule(AppState state, std::string id, boost::asio::ip::address address,
                            uint16_t port, bool udp, bool install);

// For tests only: run `change` in place of the firewall change (an empty function
// restores the real one).
using HostFirewallChange = std::function<Status(const std::string& data_dir, bool install)>;
void set_host_firewall_change_for_tests(HostFirewallChange change);

}  // namespace cv
