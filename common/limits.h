// The one table of named limits: times, and the few counts and sizes that go with
// them. Defaults are the system's real values; tests shorten the long ones through
// `mutable_limits()` in their own process, never through anything a production
// process reads.
#pragma once

#include <chrono>
#include <cstddef>

namespace cv {

using Millis = std::chrono::milliseconds;

struct Limits {
  // Launcher: instance proof of the service found on the dashboard port.
  Millis instance_probe{350};
  Millis start_poll_interval{100};
  int start_poll_attempts = 70;
  // Launcher: how long the browser opener may take to hand the redirect page over,
  // and how long the page stays for the browser to read it afterwards.
  Millis browser_opener_wait{10'000};
  Millis browser_page_grace{2000};
  // Shared HTTP client.
  Millis http_connect{5000};
  // Account service of the relay proxy: every request, reply body included, and the
  // largest reply body it reads (far above any real plan or connection reply).
  Millis proxy_request{6000};
  size_t proxy_reply_body = 1024 * 1024;
  // Store busy time-out.
  Millis sqlite_busy{4000};
  // Sign-in attempt window; lifetimes of a session and of an invitation.
  std::chrono::seconds login_window{60};
  std::chrono::seconds session_lifetime{43'200};
  std::chrono::seconds invite_lifetime{86'400};
  // Host report: the virtualization query through sysctl.
  Millis sysctl_query{5000};
  // Workload agent requests and downloads.
  Millis agent_identity_probe{3000};
  Millis agent_request{600'000};
  Millis download_total{600'000};
  // Runtime preparation: readiness probe of the agent after the install script.
  Millis agent_ready_interval{500};
  int agent_ready_attempts = 40;
  // Publication monitor period, and the shortest wait between two renewals of a
  // PCP/NAT-PMP lease that the router granted too short a lifetime for that period
  // (so that a router granting next to none cannot make the monitor spin).
  Millis publication_monitor{45'000};
  Millis lease_renewal_min{1000};
  // Publication activation and monitor: the probe of the local target, the router's
  // acquisition, renewal and release, and the edge's certificate probe.
  Millis publication_probe{3000};
  Millis router_acquire{16'000};
  Millis router_refresh{8000};
  Millis router_release{6000};
  // Router mapping: UPnP discovery and the ownership check during acquisition, one
  // SOAP request to the gateway, and the PCP/NAT-PMP probe at acquisition, the wait
  // for the lease's first external address, and the probe at release.
  Millis router_discovery{3000};
  Millis router_ownership_check{4000};
  Millis router_request{5000};
  Millis pcp_probe{2000};
  Millis pcp_first_address{6000};
  Millis pcp_release_probe{5000};
  Millis certificate_probe{3000};
  // HTTPS edge: how long a started worker must live to count as started, and how
  // long a stop waits for it to end.
  Millis edge_start_check{250};
  Millis edge_stop{5000};
  // HTTPS socket hand-off through launchd: how long the service waits for the
  // helper's descriptor.
  Millis https_handoff_receive{6000};
  // The administrator prompt of a change (osascript): how long the user has to
  // answer it. Callers hold change_lock meanwhile, so an unanswered prompt must end.
  Millis admin_prompt{120'000};
  // Publication relay: connecting to the local target, and a UDP peer's idle end.
  Millis relay_connect{5000};
  Millis relay_udp_idle{45'000};
  // Of a relay's 256 TCP connections or 256 UDP sessions, the most that one source
  // address may hold at once.
  size_t relay_source_share = 64;
  // Pause of an accept loop after a passing failure (descriptors or memory exhausted),
  // and of a UDP receive loop after the host ran short of buffer space or memory.
  Millis accept_pause{50};
  // Port transport idle end and bridge idle end.
  Millis transport_idle{50'000};
  Millis bridge_udp_idle{60'000};
  // Stream bridge: first message and session re-check.
  Millis stream_first_message{4000};
  Millis stream_recheck{15'000};
  // HTTP server frame (the dashboard and the agent). A request's header must arrive
  // whole within `http_header_read` of its first byte (of the connection, for the
  // first request), and be at most `http_header_size` bytes. Its body must keep
  // arriving: each read within `http_body_read`, and on average no slower than
  // `http_body_min_rate` bytes a second after that first allowance. A kept-alive
  // connection may wait `http_keep_alive_idle` for its next request; every write of a
  // reply must make progress within `http_write_progress`. After a refusal the frame
  // reads (and drops) what the client still sends for up to `http_linger`, so that
  // the client reads the reply instead of a reset.
  Millis http_header_read{10'000};
  size_t http_header_size = 64 * 1024;
  Millis http_body_read{10'000};
  size_t http_body_min_rate = 4096;
  Millis http_keep_alive_idle{15'000};
  Millis http_write_progress{10'000};
  Millis http_linger{2000};
  // At most this many connections are served at once. The service lowers it to what
  // its descriptor limit leaves after `http_descriptor_reserve` descriptors for the
  // store, child processes and the service's files.
  // When the cap is reached (or the descriptor budget is spent), the connection that
  // has waited longest without a complete request is closed to make room, so idle
  // and trickling clients can never shut out a real request.
  size_t http_max_connections = 1024;
  size_t http_descriptor_reserve = 256;
  // Of the descriptors left after that reserve, relayed and transported connections
  // must leave this many to the dashboard.
  size_t descriptor_dashboard_floor = 128;
  // Relay proxy: opening a gateway socket (connect, TLS and upgrade), a flow's
  // connect to its local target, a listen socket's longest silence and the pause
  // between two listen attempts.
  Millis proxy_gateway_connect{6000};
  Millis proxy_local_connect{4000};
  Millis proxy_listen_silence{25'000};
  Millis proxy_retry_pause{8000};
  // Agent: a repository clone, and the wait for a redeployed project to be ready.
  Millis git_clone{120'000};
  Millis replacement_ready{180'000};
  // Agent: how long a started container must have run to count as ready, and the
  // period of the stored secrets' delivery.
  Millis container_ready_after_start{3000};
  Millis secret_delivery{10'000};
  // Agent: the largest deployment manifest read back from a volume, in bytes.
  size_t deployment_manifest_bytes = 2'000'000;
};

// The limits in force in this process.
const Limits& limits();
// For tests only: the same table, writable.
Limits& mutable_limits();

}  // namespace cv
