// TCP keepalive with short probe times, so a relayed connection whose peer vanished
// without closing (a phone leaving the network, a NAT mapping timed out) ends within
// about two minutes instead of holding its place for ever; and the tuning every
// relayed connection gets: that keepalive and no send coalescing.
#pragma once

namespace cv {

inline constexpr int kKeepaliveIdleSeconds = 60;
inline constexpr int kKeepaliveIntervalSeconds = 10;
inline constexpr int kKeepaliveProbes = 6;

// Turns keepalive on for the TCP socket `fd` with the times above (each where the
// system offers it). Best effort: a failure leaves the socket as it was.
void enable_tcp_keepalive(int fd);

// No-delay and the keepalive above on the TCP socket `fd`, connected or not yet
// connected (set before the connect, they hold from its first segment). Best effort.
void tune_relayed_socket(int fd);

// Sets the same on the listening socket `fd`. True when the connections it accepts
// inherit them (Linux copies a listener's options into each connection when its
// handshake completes), so they need no call of their own; false when each accepted
// connection must still be tuned with tune_relayed_socket.
bool tune_relay_listener(int fd);

// Whether the accepted connection `fd` carries the tuning (looked up by the option
// set last). A connection whose handshake completed before its listener was tuned
// lacks it; the listener's queue is in order of completion, so once one connection
// has it, every later one has it too.
bool has_relay_tuning(int fd);

}  // namespace cv
