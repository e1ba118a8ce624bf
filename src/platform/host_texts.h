// Texts shared by the host implementations: what a host without the socket hand-off
// or without a firewall rule answers, and the hand-off helper's missing socket.
#pragma once

namespace cv {

inline constexpr const char* kMissingLaunchdSocketText = "Missing launchd socket";
inline constexpr const char* kNoHandoffOnThisHostText =
    "This host has no service manager that can bind the port for the service.";
inline constexpr const char* kNoHostFirewallRuleText =
    "The host firewall rule is not available on this host. Turn the firewall option off and "
    "allow the port in your firewall.";

}  // namespace cv
