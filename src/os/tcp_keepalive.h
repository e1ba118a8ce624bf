// TCP keepalive with short probe times, so a relayed connection whose peer vanished
// without closing (a phone leaving the network, a NAT mapping timed out) ends within
// about two minutes instead of holding its place for ever.
#pragma once

namespace cv {

inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 6;

// Turns keepalive on for the connected TCP socket `fd` with the times above (each
// where the system offers it). Best effort: a failure leaves the socket as it was.
void enable_tcp_keepalive(int fd);

}  // namespace cv
